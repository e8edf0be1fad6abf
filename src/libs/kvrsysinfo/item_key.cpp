#include "kvrsysinfo/item_key.h"

#include <cstring>

namespace {

enum class scan_state { fresh, quoted, unquoted };

const char* skip_blanks(const char* p) {
    while (*p == ' ') ++p;
    return p;
}

// Extracts parameter `n` of a parameter text, handing every character of its
// value to `emit`; `emit` returns false when the destination is full.
// Returns true when the parameter was complete and well-formed; `end`, when
// given, then points at the comma after it or at the end of the text.
template <typename Emit>
bool scan_param(const char* text, int n, Emit emit, const char** end = nullptr) {
    if (n < 1) return false;
    int level = 0, index = 1;
    scan_state state = scan_state::fresh;
    auto put = [&](char c) { return index != n || emit(c); };

    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        switch (state) {
            case scan_state::fresh:
                if (level == 0) {
                    if (c == ',') {
                        if (index == n) {
                            if (end != nullptr) *end = p;
                            return true;
                        }
                        ++index;
                    } else if (c == '"') {
                        state = scan_state::quoted;
                    } else if (c == '[') {
                        level = 1;  // the outer brackets of an array are not copied
                    } else if (c != ' ') {
                        state = scan_state::unquoted;
                        if (!put(c)) return false;
                    }
                    break;
                }
                if (c == ']') {
                    const char* next = skip_blanks(p + 1);
                    if (*next != ',' && *next != '\0' && !(level >= 2 && *next == ']')) return false;
                    if (--level > 0 && !put(c)) return false;
                    p = next - 1;
                } else if (c == ' ') {
                    // blanks before an element are dropped
                } else {
                    if (c == '"') state = scan_state::quoted;
                    else if (c == '[') ++level;
                    else if (c != ',') state = scan_state::unquoted;
                    if (!put(c)) return false;
                }
                break;

            case scan_state::quoted:
                if (level == 0 && c == '\\' && p[1] == '"') {
                    if (!put('"')) return false;
                    ++p;
                } else if (c == '"') {
                    // Inside an array the quote stays, and a quote after a
                    // backslash still ends the string.
                    if (level > 0 && !put(c)) return false;
                    const char* next = skip_blanks(p + 1);
                    if (*next != ',' && *next != '\0' && !(level >= 1 && *next == ']')) return false;
                    state = scan_state::fresh;
                    p = next - 1;
                } else if (!put(c)) {
                    return false;
                }
                break;

            case scan_state::unquoted:
                if (c == ',' || (c == ']' && level >= 1)) {
                    state = scan_state::fresh;
                    --p;  // read it again as a separator
                } else if (!put(c)) {
                    return false;
                }
                break;
        }
    }
    const bool complete = state != scan_state::quoted && level == 0 && index == n;
    if (complete && end != nullptr) *end = text + strlen(text);
    return complete;
}

}  // namespace

const char* get_request_param(const item_request& request, int i) {
    if (i < 0 || i >= request.nparam || static_cast<size_t>(i) >= request.params.size()) return nullptr;
    const std::optional<std::string>& param = request.params[static_cast<size_t>(i)];
    return param ? param->c_str() : nullptr;
}

int is_key_name_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 0;
    return c == '-' || c == '.' || c == '_' ? 0 : -1;
}

namespace {

// Shared by both split forms: the name's length and the parameter text's range.
int split_parts(const char* text, size_t* name_len, const char** params, size_t* params_len) {
    const char* p = text;
    while (*p != '\0' && is_key_name_char(*p) == 0) ++p;
    if (p == text) return 0;
    *name_len = static_cast<size_t>(p - text);
    if (*p == '\0') {
        *params = p;
        *params_len = 0;
        return 1;
    }
    size_t rest = strlen(p);
    if (*p != '[' || rest < 2 || p[rest - 1] != ']') return 0;
    *params = p + 1;
    *params_len = rest - 2;
    return 2;
}

}  // namespace

int split_item_key(const char* text, std::string* name, std::string* params) {
    size_t name_len = 0, params_len = 0;
    const char* params_start = nullptr;
    int rc = split_parts(text, &name_len, &params_start, &params_len);
    if (rc == 0) return 0;
    if (name != nullptr) name->assign(text, name_len);
    if (params != nullptr) params->assign(params_start, params_len);
    return rc;
}

int split_item_key_fixed(const char* text, char* name, size_t name_size, char* params, size_t params_size) {
    size_t name_len = 0, params_len = 0;
    const char* params_start = nullptr;
    int rc = split_parts(text, &name_len, &params_start, &params_len);
    if (rc == 0) return 0;
    if (name != nullptr) {
        if (name_len >= name_size) return 0;
        memcpy(name, text, name_len);
        name[name_len] = '\0';
    }
    if (params != nullptr) {
        if (params_len >= params_size) return 0;
        memcpy(params, params_start, params_len);
        params[params_len] = '\0';
    }
    return rc;
}

int count_key_params(const char* text) {
    if (text == nullptr) return 0;
    int level = 0, count = 1;
    scan_state state = scan_state::fresh;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        switch (state) {
            case scan_state::fresh:
                if (c == ',') {
                    if (level == 0) ++count;
                } else if (c == '"') {
                    state = scan_state::quoted;
                } else if (c == '[') {
                    ++level;
                } else if (c == ']' && level >= 1) {
                    const char* next = skip_blanks(p + 1);
                    if (*next != ',' && *next != '\0' && !(level >= 2 && *next == ']')) return 0;
                    --level;
                    p = next - 1;
                } else if (c != ' ') {
                    state = scan_state::unquoted;
                }
                break;
            case scan_state::quoted:
                if (c == '\\' && p[1] == '"') {
                    ++p;
                } else if (c == '"') {
                    const char* next = skip_blanks(p + 1);
                    if (*next != ',' && *next != '\0' && !(level >= 1 && *next == ']')) return 0;
                    state = scan_state::fresh;
                    p = next - 1;
                }
                break;
            case scan_state::unquoted:
                if (c == ',' || (c == ']' && level >= 1)) {
                    state = scan_state::fresh;
                    --p;
                }
                break;
        }
    }
    return state == scan_state::quoted || level != 0 ? 0 : count;
}

int copy_key_param(const char* params, int n, char* buffer, size_t size) {
    if (size == 0) return 1;
    size_t len = 0;
    bool ok = scan_param(params, n, [&](char c) {
        if (len + 1 >= size) return false;
        buffer[len++] = c;
        return true;
    });
    buffer[len] = '\0';
    return ok ? 0 : 1;
}

int key_param_length(const char* params, int n, size_t* length) {
    size_t len = 0;
    bool ok = scan_param(params, n, [&](char) {
        ++len;
        return true;
    });
    if (!ok) return 1;
    *length = len;
    return 0;
}

std::optional<std::string> dup_key_param(const char* params, int n) {
    size_t len = 0;
    if (key_param_length(params, n, &len) != 0) return std::nullopt;
    std::string value;
    value.reserve(len);
    if (!scan_param(params, n, [&](char c) {
            value.push_back(c);
            return true;
        }))
        return std::nullopt;
    return value;
}

int parse_item_request(const char* text, item_request* request) {
    std::string name, params;
    int rc = split_item_key(text, &name, &params);
    if (rc == 0) return -1;
    request->params.clear();
    request->nparam = 0;
    if (rc == 2) {
        int n = count_key_params(params.c_str());
        if (n == 0) return -1;
        // Each parameter is taken from where the one before it ended: scanning
        // from the start for every one would cost the square of the key's
        // length, and a peer may send a key of many megabytes. A scan that
        // fails would fail for every later parameter as well.
        const char* rest = params.c_str();
        for (int i = 0; i < n; ++i) {
            std::string value;
            const char* end = nullptr;
            const bool taken = rest != nullptr && scan_param(rest, 1, [&](char c) {
                                   value.push_back(c);
                                   return true;
                               }, &end);
            if (taken) {
                request->params.emplace_back(std::move(value));
                rest = *end == ',' ? end + 1 : nullptr;  // past the last parameter nothing is left
            } else {
                request->params.emplace_back(std::nullopt);
                rest = nullptr;
            }
        }
        request->nparam = n;
    }
    request->key = std::move(name);
    return 0;
}

int validate_key(const char** cursor) {
    const char* p = *cursor;
    if (is_key_name_char(*p) != 0) return -1;
    while (*p != '\0' && is_key_name_char(*p) == 0) ++p;
    if (*p != '[') {
        *cursor = p;
        return 0;
    }
    ++p;
    if (*p == '\0') {
        *cursor = p;
        return -1;
    }

    int level = 0;
    scan_state state = scan_state::fresh;
    auto succeed_at = [&](const char* at) {
        *cursor = at;
        return 0;
    };
    auto fail_at = [&](const char* at) {
        *cursor = at;
        return -1;
    };

    while (*p != '\0') {
        char c = *p;
        switch (state) {
            case scan_state::fresh:
                if (c == ']' && level == 0) {
                    if (p[1] != '[') return succeed_at(p + 1);
                    p += 2;  // another bracket group: key[a][b]
                    continue;
                }
                if (c == ']') {
                    const char* next = skip_blanks(p + 1);
                    if (level == 1 && *next == ']') return succeed_at(next + 1);
                    if (*next != ',' && (level == 1 || *next != ']')) return fail_at(next);
                    --level;
                    p = next;
                    continue;
                }
                if (c == '"') state = scan_state::quoted;
                else if (c == '[') ++level;
                else if (c != ',' && c != ' ') state = scan_state::unquoted;
                break;

            case scan_state::quoted:
                if (c == '\\' && p[1] == '"') {
                    p += 2;
                    continue;
                }
                if (c == '"') {
                    const char* next = skip_blanks(p + 1);
                    if (level == 0 && *next == ']') {
                        if (next[1] != '[') return succeed_at(next + 1);
                        state = scan_state::fresh;
                        p = next + 2;
                        continue;
                    }
                    if (*next != ',' && !(level >= 1 && *next == ']')) return fail_at(next);
                    state = scan_state::fresh;
                    p = next;
                    continue;
                }
                break;

            case scan_state::unquoted:
                if (c == ',') {
                    state = scan_state::fresh;
                } else if (c == ']') {
                    if (level == 0 && p[1] != '[') return succeed_at(p + 1);
                    state = scan_state::fresh;
                    continue;  // read it again in the fresh state
                }
                break;
        }
        ++p;
    }
    return fail_at(p);
}
