// UTF-16 conversions at the Win32 boundary (Windows target only).
#pragma once

#include <string>
#include <string_view>

std::wstring utf8_to_wide(std::string_view text);
std::wstring acp_to_wide(std::string_view text);
std::wstring oem_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);
// Into a caller buffer; an empty string when the conversion fails or does not fit.
void wide_to_utf8_buffer(const wchar_t* text, char* buffer, size_t size);
// 0 when the text is not empty and every character is a decimal digit.
int is_wide_uint(std::wstring_view text);
