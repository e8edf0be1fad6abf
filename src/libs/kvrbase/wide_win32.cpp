#include <windows.h>

#include "kvrbase/wide.h"

namespace {

std::wstring to_wide(UINT code_page, std::string_view text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace

std::wstring utf8_to_wide(std::string_view text) { return to_wide(CP_UTF8, text); }
std::wstring acp_to_wide(std::string_view text) { return to_wide(CP_ACP, text); }
std::wstring oem_to_wide(std::string_view text) { return to_wide(CP_OEMCP, text); }

std::string wide_to_utf8(std::wstring_view text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void wide_to_utf8_buffer(const wchar_t* text, char* buffer, size_t size) {
    if (size == 0) return;
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, static_cast<int>(size), nullptr, nullptr);
    if (n <= 0) buffer[0] = '\0';
}

int is_wide_uint(std::wstring_view text) {
    if (text.empty()) return -1;
    for (wchar_t c : text)
        if (c < L'0' || c > L'9') return -1;
    return 0;
}
