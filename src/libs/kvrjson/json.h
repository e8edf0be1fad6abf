// The JSON writer: one growing text that is a complete object after every call,
// each element inserted in place before the closing brackets of the open levels.
// Also owns the per-thread error text shared with the reader (json_parser.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvrbase/common.h"

// Value kinds of the writer; the reader's value types (json_parser.h) share the
// same numbers for strings and numbers.
constexpr int KVR_JSON_TYPE_UNKNOWN = 0;
constexpr int KVR_JSON_TYPE_STRING = 1;  // written in double quotes
constexpr int KVR_JSON_TYPE_INT = 2;     // written as it is
constexpr int KVR_JSON_TYPE_ARRAY = 3;
constexpr int KVR_JSON_TYPE_OBJECT = 4;
constexpr int KVR_JSON_TYPE_NULL = 5;

// The first 4096 bytes of every document are reserved at once, so the common
// small documents never grow.
constexpr size_t KVR_JSON_STATIC_AREA = 4096;

// The error text holds at most this many characters.
constexpr size_t KVR_JSON_ERROR_MAX = 254;

struct kvr_json {
    std::string buffer;      // the document; buffer.c_str() is what gets sent
    uint64_t allocated = 0;  // bytes reserved for the text and its NUL
    uint64_t offset = 0;     // insertion point of the next element
    int status = 0;          // 1: the next element needs a comma before it
    int level = 0;           // depth of the insertion point; 1 in the top-level object
};

// Empty text, then "{}" with the insertion point between the braces.
void kvr_json_init(kvr_json& j, size_t initial_size);
void kvr_json_free(kvr_json& j);

// `name` null inserts an element without name (inside an array).
void kvr_json_add_object(kvr_json& j, const char* name);
void kvr_json_add_array(kvr_json& j, const char* name);
// `value` null is written as null whatever the kind.
void kvr_json_add_string(kvr_json& j, const char* name, const char* value, int kind);
void kvr_json_add_uint64(kvr_json& j, const char* name, uint64_t number);
// SUCCEED, or FAIL at the top level (which needs no closing).
int kvr_json_close(kvr_json& j);

// The calling thread's error text of the last failed writer or reader call.
// Kept per thread rather than handed back through a std::string* as in the
// other libraries: the JSON calls keep the fixed shape their callers and peers
// know, and a caller quotes the text (bounded above) only when a call failed.
const char* kvr_json_last_error();
void kvr_json_set_error(const char* format, ...) KVR_PRINTF(1, 2);
