#include <windows.h>

#include "kvrbase/error_text.h"
#include "kvrbase/per_thread.h"
#include "kvrbase/str.h"
#include "kvrbase/utf8.h"
#include "kvrbase/wide.h"

namespace {

constexpr DWORD max_message_units = 1024;

}  // namespace

bool format_system_message(unsigned long code, void* module, std::string* text) {
    wchar_t buffer[max_message_units];
    DWORD source = module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    DWORD units = FormatMessageW(source | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, LANG_USER_DEFAULT, buffer,
                                 max_message_units, nullptr);
    if (units == 0) return false;
    *text = wide_to_utf8(std::wstring_view(buffer, units));
    trim_right(*text, "\r\n ");
    return true;
}

const char* system_error_text(unsigned long code) {
    static per_thread<std::string> texts;
    std::string& text = texts.get();
    text = format_string("[0x%08lX] ", code);
    std::string message;
    if (format_system_message(code, nullptr, &message))
        text += message;
    else
        append_format(text, "unable to find message text [0x%08lX]", GetLastError());
    cut_utf8(text, MAX_ERROR_TEXT);
    return text.c_str();
}

const char* module_error_text(unsigned long code, const char* module_name) {
    static per_thread<std::string> texts;
    std::string& text = texts.get();
    std::string message;
    bool found = false;
    DWORD error = 0;
    if (HMODULE module = GetModuleHandleW(utf8_to_wide(module_name).c_str())) {
        found = format_system_message(code, module, &message);
        if (!found) error = GetLastError();
    } else {
        error = GetLastError();
    }
    text = format_string("[0x%08lX] ", code);
    if (found)
        text += message;
    else
        append_format(text, "unable to find message text: %s", system_error_text(error));
    cut_utf8(text, MAX_ERROR_TEXT);
    return text.c_str();
}
