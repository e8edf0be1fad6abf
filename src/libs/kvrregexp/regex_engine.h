// The one seam between the regular-expression layer and the engine: regcomp/regexec-
// shaped calls that go to our own engine (posix_ere.h) on every target, so that both
// give the same answers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "kvrregexp/posix_ere.h"

// The POSIX flag names, with the engine's values. Where the C library has <regex.h>
// (other headers, GoogleTest's among them, bring it in) its names are taken, and
// must have the same values; none of its functions is called.
#if __has_include(<regex.h>)
#include <regex.h>
static_assert(REG_EXTENDED == ERE_EXTENDED && REG_ICASE == ERE_ICASE && REG_NEWLINE == ERE_NEWLINE &&
                  REG_NOSUB == ERE_NOSUB && REG_NOTBOL == ERE_NOTBOL && REG_NOTEOL == ERE_NOTEOL &&
                  static_cast<int>(REG_NOMATCH) == static_cast<int>(ERE_NOMATCH),
              "the engine takes the C library's flag values");
#else
constexpr int REG_EXTENDED = ERE_EXTENDED;
constexpr int REG_ICASE = ERE_ICASE;
constexpr int REG_NEWLINE = ERE_NEWLINE;
constexpr int REG_NOSUB = ERE_NOSUB;
constexpr int REG_NOTBOL = ERE_NOTBOL;
constexpr int REG_NOTEOL = ERE_NOTEOL;
constexpr int REG_NOMATCH = ERE_NOMATCH;
#endif

// Groups 0 to 9: what the substitution templates can refer to.
constexpr size_t KVR_REGEX_MAX_MATCHES = 10;

struct regex_backend;
struct regex_backend_deleter {
    void operator()(regex_backend* backend) const noexcept;
};

// A compiled expression; its destructor frees the engine's compiled form.
struct kvr_regex_t {
    std::unique_ptr<regex_backend, regex_backend_deleter> backend;
    size_t re_nsub = 0;
};

// Byte offsets into the text; -1/-1 for a group that took no part in the match.
struct kvr_regmatch_t {
    ptrdiff_t rm_so = -1;
    ptrdiff_t rm_eo = -1;
};

// 0, or the engine's error code (regerror gives its text). Replaces what re held.
int kvr_regcomp(kvr_regex_t* re, const char* pattern, int cflags);
// 0 on a match, REG_NOMATCH otherwise. With REG_NOSUB nothing is stored in pmatch.
// Not for concurrent use of one compiled expression (the engines keep caches in it).
int kvr_regexec(kvr_regex_t* re, const char* text, size_t nmatch, kvr_regmatch_t* pmatch, int eflags);
void kvr_regfree(kvr_regex_t* re);
// Over text[0, length) as lines ("\n"), compiled with REG_NEWLINE: -1 when no line
// holds a match, else an offset before which no whole line does.
ptrdiff_t kvr_regex_lines_first_end(kvr_regex_t* re, const char* text, size_t length);
// The engine's text for an error code of kvr_regcomp.
std::string kvr_regerror(int code, const kvr_regex_t* re);
