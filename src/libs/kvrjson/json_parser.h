// The JSON reader: validates a whole object once, then finds elements by
// scanning the caller's text in place (no tree) and copies single values out
// into bounded caller buffers. Failures leave their text in kvr_json_last_error.
#pragma once

#include <cstddef>

#include "kvrjson/json.h"

// An object or array of the caller's text: its opening and its matching
// closing bracket. Valid as long as the text is.
struct kvr_json_parse {
    const char* start = nullptr;
    const char* end = nullptr;
};

// Objects and arrays may nest this deep, the top-level object counting as 1.
// The agent's own documents use three levels; the bound keeps the recursive
// validator's stack use small on any thread, whatever a peer sends.
constexpr int KVR_JSON_MAX_DEPTH = 64;

// Longest pair name kvr_json_find_pair can match.
constexpr size_t KVR_JSON_MAX_NAME = 2047;

// Validates `text` as one object followed only by blanks. An empty or blank
// text fails without an error text.
int kvr_json_open(const char* text, kvr_json_parse& jp);

// The first element (element null), the one after `element`, or null.
const char* kvr_json_next(const kvr_json_parse& jp, const char* element);
// Steps to the next element, which must be a name (decoded into `name`) and a
// colon; returns the start of the value, or null.
const char* kvr_json_next_pair(const kvr_json_parse& jp, const char* element, char* name, size_t capacity);
// The value of the first pair named exactly `name`, or null.
const char* kvr_json_find_pair(const kvr_json_parse& jp, const char* name);
// Finds the pair and decodes its value: SUCCEED or FAIL.
int kvr_json_value_of(const kvr_json_parse& jp, const char* name, char* buffer, size_t capacity);

// KVR_JSON_TYPE_* by the first character of a value.
int kvr_json_value_type(const char* value);
// Decodes a string, copies a number's text or gives "" for null (setting
// *is_null when it is given); returns the character after the value, or null
// for arrays, objects, other types and strings that do not fit with their NUL.
const char* kvr_json_read_value(const char* value, char* buffer, size_t capacity, int* is_null);

// The object or array that begins at `element`: SUCCEED or FAIL.
int kvr_json_enter(const char* element, kvr_json_parse& out);
int kvr_json_enter_by_name(const kvr_json_parse& jp, const char* name, kvr_json_parse& out);
