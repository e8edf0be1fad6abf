#include <cstring>

#include "kvrbase/error_text.h"
#include "kvrbase/str.h"
#include "kvrbase/utf8.h"

const char* system_error_text(unsigned long code) {
    thread_local std::string text;
    int error_number = static_cast<int>(code);
    text = format_string("[%d] %s", error_number, strerror(error_number));
    cut_utf8(text, MAX_ERROR_TEXT);
    return text.c_str();
}
