// Text encodings of the files the items read: the code page table and its lookup,
// conversion of a code page's text to UTF-8, the line ends and character width of an
// encoding, finding where a record ends in raw bytes, reading one line, and opening a
// file by its UTF-8 path (non-inheritable, binary mode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kvrbase/file.h"

struct code_page_entry {
    unsigned code_page;
    const char* name;  // upper case; null for the code pages chosen only by number
};

// The table in lookup order (when a name occurs twice, the first row wins).
extern const code_page_entry code_page_table[];
extern const size_t code_page_table_size;

// 0 and the code page of a non-empty name (a table name, exactly; the decimal
// number of a row; or "cp" and that number), -1 when the name is not found.
int find_code_page(const char* encoding, unsigned* code_page);

// The text as UTF-8. An empty, absent or unknown encoding, or a code page that
// this platform cannot convert, gives the bytes unchanged; bytes that are not
// valid in the code page become U+FFFD.
std::string convert_to_utf8(const char* in, size_t in_size, const char* encoding);

// The carriage-return and line-feed bytes of an encoding (names compared ignoring
// case) and its character width in bytes: 1, 2 or 4. `cr` and `lf` point to
// `width` bytes each.
void find_cr_lf_width(const char* encoding, const char** cr, const char** lf, size_t* width);

// An encoding's line ends as find_cr_lf_width gives them.
struct line_end_units {
    const char* cr;
    const char* lf;
    size_t width;
};

// The first record in [start, end): 0 with the position of its first line-end
// byte in *record_end and the start of the next record in *next_start, or -1 when
// the bytes hold no complete record. Units of `width` bytes are counted from start.
int find_record_end(const char* start, const char* end, const line_end_units& ends, const char** record_end,
                    const char** next_start);

// The next line from the file's current offset into buffer: its length in bytes
// (line end included; the offset is left just after it), 0 at the end of the file
// or when less than one character is left, -1 on an I/O error.
int64_t read_line(int fd, char* buffer, size_t size, const char* encoding);
// The same with the reads made by `read` (file_read's contract), for a caller
// that bounds how long a read may wait.
using file_read_function = std::function<int64_t(int fd, void* buffer, size_t size)>;
int64_t read_line(int fd, char* buffer, size_t size, const char* encoding, const file_read_function& read);

// Opens the file read-only or as `flags` say, always in binary mode and not
// inherited by child processes: a descriptor, or -1 with errno set.
int open_utf8_path(const char* path, int flags);

// Descriptor operations with 64-bit offsets on both targets; -1 with errno set on
// failure.
int64_t file_seek(int fd, int64_t offset, int whence);
int64_t file_read(int fd, void* buffer, size_t size);
int file_close(int fd);
int file_status(int fd, kvr_stat_t* status);

// The platform part of convert_to_utf8 for a code page found in the table (other
// than the UTF-16 and UTF-32 ones, which are decoded by the portable code): 0 and
// the UTF-8 text, or -1 when the platform cannot convert that code page.
int code_page_to_utf8(unsigned code_page, const char* in, size_t in_size, std::string* out);
