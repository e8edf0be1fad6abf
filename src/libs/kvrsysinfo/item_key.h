// Item key syntax: splitting "name[params]" and taking the parameter text apart.
// Two grammars: the request grammar for every evaluated key, and validate_key,
// which also tells where a key ends inside a longer text (alias definitions).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct item_request {
    std::string key;
    int nparam = 0;
    // One entry per parameter; empty where the parameter could not be extracted.
    std::vector<std::optional<std::string>> params;
};

// Parameter i (from 0), or null when absent or not extractable.
const char* get_request_param(const item_request& request, int i);

int is_key_name_char(char c);  // 0 for a key name character, -1 otherwise

// 0 error, 1 key without parameters (params empty), 2 key with parameters.
int split_item_key(const char* text, std::string* name, std::string* params);
// The same into caller buffers (null skips that output); 0 also when a part does
// not fit its buffer.
int split_item_key_fixed(const char* text, char* name, size_t name_size, char* params, size_t params_size);

int count_key_params(const char* params);  // 0 means a syntax error
// Parameter n (from 1) into the buffer: 0 on success, 1 on failure (also when it
// does not fit in size - 1 characters).
int copy_key_param(const char* params, int n, char* buffer, size_t size);
int key_param_length(const char* params, int n, size_t* length);
std::optional<std::string> dup_key_param(const char* params, int n);

int parse_item_request(const char* text, item_request* request);  // 0 or -1

// Moves the cursor past a key (success, 0) or to the error (-1); unchanged when
// the text does not begin with a key name character.
int validate_key(const char** cursor);
