// Our own POSIX extended regular-expression engine (the Windows C library has none).
// It owns the parser, the NFA program, the lazy DFAs that find the leftmost-longest
// match and the Pike VM that places the subexpressions; time is linear in the text and
// nothing recurses over the text. Besides POSIX it takes glibc's \w \W \s \S and the
// word anchors \b \B \< \>, with glibc's meaning in the C locale (a word byte is
// an ASCII letter, digit or '_'). Portable: built on every target.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

// Compile flags.
constexpr int ERE_EXTENDED = 1;
constexpr int ERE_ICASE = 2;
constexpr int ERE_NEWLINE = 4;
constexpr int ERE_NOSUB = 8;

// Execution flags.
constexpr int ERE_NOTBOL = 1;
constexpr int ERE_NOTEOL = 2;

// Result and error codes, numbered like the POSIX ones.
enum ere_code : int {
    ERE_OK = 0,
    ERE_NOMATCH = 1,
    ERE_BADPAT = 2,
    ERE_ECOLLATE = 3,
    ERE_ECTYPE = 4,
    ERE_EESCAPE = 5,
    ERE_ESUBREG = 6,
    ERE_EBRACK = 7,
    ERE_EPAREN = 8,
    ERE_EBRACE = 9,
    ERE_BADBR = 10,
    ERE_ERANGE = 11,
    ERE_ESPACE = 12,
    ERE_BADRPT = 13,
    ERE_EEND = 14,
    ERE_ESIZE = 15,
    ERE_ERPAREN = 16,
};

// Limits that keep compiling bounded: pattern bytes, nesting of groups and stacked
// repetitions, and the count of a bound {m,n}.
constexpr size_t ERE_MAX_PATTERN = 65536;
constexpr int ERE_MAX_NESTING = 250;
constexpr int ERE_DUP_MAX = 32767;
// A pattern compiles to at most two instructions per byte, and bounds {m,n} copy what
// they repeat. The time to match grows with the program, so the copies may add at
// most this many instructions; beyond, the pattern fails with ERE_ESPACE (as glibc's
// does when its expanded program does not fit in memory). "x{1000}" compiles,
// "x{32767}" and "x{500}{399}" do not.
constexpr size_t ERE_MAX_REPEAT_GROWTH = 1024;

// The most instructions a pattern of this size may compile to.
size_t ere_program_limit(size_t pattern_bytes);

// The lazy DFAs (one per direction) keep their states with the compiled expression
// from one text to the next, up to this many states and this much memory each; when
// full, a DFA forgets its states and makes them again as the texts need them.
constexpr size_t ERE_DFA_MAX_STATES = 16384;
constexpr size_t ERE_DFA_MAX_BYTES = 21 * 1024 * 1024;

// What the DFAs of a compiled expression keep: states now, states made since the
// compile (a text matched again makes none), bytes held by their caches.
struct ere_cache_figures {
    size_t states = 0;
    size_t states_built = 0;
    size_t bytes = 0;
};

// A byte span of the text; -1/-1 for a subexpression that took no part in the match.
struct ere_span {
    ptrdiff_t start = -1;
    ptrdiff_t end = -1;
};

struct ere_program;
struct ere_program_deleter {
    void operator()(ere_program* program) const noexcept;
};

// A compiled expression. exec() fills caches inside, so one object serves one thread
// at a time: the callers keep their compiled expressions per thread (the regex layer's
// caches are per thread), and nothing in the engine is shared between objects.
class ere_regex {
public:
    ere_regex();
    ~ere_regex();
    ere_regex(ere_regex&&) noexcept;
    ere_regex& operator=(ere_regex&&) noexcept;

    // ERE_OK or an error code; a failed compile leaves the object empty.
    int compile(std::string_view pattern, int cflags);
    // ERE_OK or ERE_NOMATCH. Span 0 is the whole match, 1..9 the subexpressions;
    // slots beyond the pattern's subexpressions get -1/-1. With ERE_NOSUB (or
    // nmatch 0) nothing is stored.
    int exec(std::string_view text, size_t nmatch, ere_span* match, int eflags);

    // For a text of lines split at "\n" and compiled with ERE_NEWLINE: -1 when no
    // line, matched alone, holds a match; else an offset such that no line ending
    // before it does (a match across lines may make it early, never late).
    ptrdiff_t lines_first_match_end(std::string_view text);

    size_t subexpression_count() const;
    // Both directions together.
    ere_cache_figures cache_figures() const;
    bool compiled() const { return program_ != nullptr; }
    void reset();

private:
    std::unique_ptr<ere_program, ere_program_deleter> program_;
};

// A seam for tests: programs of at least this many instructions keep their DFA
// states as bit sets (512 unless changed; 0: every program), from the next compile
// on. Returns the threshold it replaces.
size_t ere_set_wide_threshold(size_t instructions);

// A seam for tests: whether the search for a required literal may test 32 starts at
// a time where the processor has AVX2 (the default), else 16 (SSE2). Returns the
// setting it replaces.
bool ere_allow_literal_blocks_32(bool allowed);

// The text of a code, in the words of the POSIX library messages.
const char* ere_error_text(int code);
