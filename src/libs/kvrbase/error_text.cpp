#include "kvrbase/error_text.h"

#include <cstring>

#include "kvrbase/per_thread.h"
#include "kvrbase/str.h"
#include "kvrbase/utf8.h"

const char* errno_text(int error_number) {
    static per_thread<std::string> texts;
    std::string& text = texts.get();
    text = format_string("[%d] %s", error_number, strerror(error_number));
    cut_utf8(text, MAX_ERROR_TEXT);
    return text.c_str();
}
