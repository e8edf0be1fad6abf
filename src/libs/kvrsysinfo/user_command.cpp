#include "kvrsysinfo/user_command.h"

#include "kvrbase/str.h"
#include "kvrsysinfo/item_settings.h"

namespace {

constexpr char special_characters[] = "\\'\"`*?[]{}~$!&;()<>|#@\n";

std::string special_characters_list() {
    std::string list;
    for (const char* p = special_characters; *p != '\0'; ++p) {
        if (!list.empty()) list += ", ";
        if (*p == '\n')
            append_format(list, "0x%02x", static_cast<unsigned>(*p));
        else
            list += *p;
    }
    return list;
}

}  // namespace

int build_user_command(const std::string& command, const item_request& request, std::string* out,
                       std::string* error) {
    std::string result;
    for (size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (c != '$' || i + 1 == command.size()) {
            result += c;
            continue;
        }
        char next = command[++i];
        if (next == '0') {
            result += command;
        } else if (next >= '1' && next <= '9') {
            const char* param = get_request_param(request, next - '1');
            if (param == nullptr) continue;
            if (get_item_settings().unsafe_user_parameters != 1 &&
                std::string(param).find_first_of(special_characters) != std::string::npos) {
                *error = format_string("special characters \"%s\" are not allowed in the parameters",
                                       special_characters_list().c_str());
                return -1;
            }
            result += param;
        } else if (next == '$') {
            result += '$';
        } else {
            result += c;
            result += next;
        }
    }
    *out = std::move(result);
    return 0;
}
