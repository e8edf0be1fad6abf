// POSIX extended regular expressions without backtracking. A pattern is parsed into a
// small tree, compiled twice (forward with capture slots, reversed without), and run as:
// forward lazy DFA (is there a match?), reverse DFA (leftmost start), forward DFA
// (longest end from there), then a Pike VM over just the match for the subexpressions.
#include "kvrregexp/posix_ere.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The literal search takes 32 starts at a time where the processor has AVX2, chosen
// when the program runs: the build itself targets every x86-64.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KVR_ERE_AVX2 1
#endif

namespace {

struct byte_set {
    std::array<uint64_t, 4> bits{};

    void add(unsigned c) { bits[c >> 6] |= uint64_t{1} << (c & 63); }
    void remove(unsigned c) { bits[c >> 6] &= ~(uint64_t{1} << (c & 63)); }
    bool has(unsigned c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
    void add_range(unsigned from, unsigned to) {
        for (unsigned c = from; c <= to; ++c) add(c);
    }
    void invert() {
        for (auto& w : bits) w = ~w;
    }
    void merge(const byte_set& other) {
        for (size_t i = 0; i < bits.size(); ++i) bits[i] |= other.bits[i];
    }
    int count() const {
        int n = 0;
        for (auto w : bits) n += __builtin_popcountll(w);
        return n;
    }
    // The smallest member; the set must not be empty.
    unsigned first() const {
        for (unsigned i = 0; i < bits.size(); ++i) {
            if (bits[i] != 0) return i * 64 + static_cast<unsigned>(__builtin_ctzll(bits[i]));
        }
        return 256;
    }
};

// Adds the other ASCII case of every letter in the set (REG_ICASE in the C locale).
void fold_case(byte_set& set) {
    for (unsigned c = 'A'; c <= 'Z'; ++c) {
        if (set.has(c) || set.has(c + 32)) {
            set.add(c);
            set.add(c + 32);
        }
    }
}

unsigned char lower_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
bool is_lower_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

// Whether text[0, size) equals the needle's bytes; `folded`: ignoring ASCII case, the
// needle in lower case.
bool same_bytes(const unsigned char* text, const char* needle, size_t size, bool folded) {
    if (!folded && size > 8) return std::memcmp(text, needle, size) == 0;
    if (!folded) {
        for (size_t k = 0; k < size; ++k) {
            if (text[k] != static_cast<unsigned char>(needle[k])) return false;
        }
        return true;
    }
    for (size_t k = 0; k < size; ++k) {
        if (lower_ascii(text[k]) != static_cast<unsigned char>(needle[k])) return false;
    }
    return true;
}

#if defined(__SSE2__)
// Sixteen bytes against one needle byte: a bit per byte that equals it (in either
// case for a lower-case letter when folded; setting bit 5 turns 'A'-'Z' into 'a'-'z'
// and turns nothing else into a lower-case letter).
unsigned byte_mask(__m128i chunk, unsigned char c, bool folded) {
    if (folded && is_lower_letter(c)) chunk = _mm_or_si128(chunk, _mm_set1_epi8(0x20));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(static_cast<char>(c)))));
}
#endif

// Off only for the tests of the narrower search.
std::atomic<bool> blocks_32_allowed{true};

#if defined(KVR_ERE_AVX2)
bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

__attribute__((target("avx2"))) unsigned byte_mask_32(__m256i chunk, unsigned char c, bool folded) {
    if (folded && is_lower_letter(c)) chunk = _mm256_or_si256(chunk, _mm256_set1_epi8(0x20));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8(static_cast<char>(c)))));
}

// The search of find_literal over the starts from `*from` in blocks of 32, as long as
// whole blocks fit before the last start: the first start found, or n with `*from`
// at the first start not yet tested.
__attribute__((target("avx2"))) size_t find_literal_blocks_32(const unsigned char* text, size_t n, size_t* from,
                                                              std::string_view needle, bool folded) {
    const size_t m = needle.size();
    const auto first = static_cast<unsigned char>(needle[0]);
    const auto last = static_cast<unsigned char>(needle[m - 1]);
    const size_t middle = m / 2;
    const auto mid = static_cast<unsigned char>(needle[middle]);
    const size_t last_start = n - m;
    size_t i = *from;
    for (; i + 31 <= last_start; i += 32) {
        __m256i heads = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
        __m256i tails = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + m - 1));
        unsigned mask = byte_mask_32(heads, first, folded) & byte_mask_32(tails, last, folded);
        if (mask != 0 && m > 2) {
            __m256i mids = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + middle));
            mask &= byte_mask_32(mids, mid, folded);
        }
        while (mask != 0) {
            size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (m <= 3 || same_bytes(text + at + 1, needle.data() + 1, m - 2, folded)) return at;
            mask &= mask - 1;
        }
    }
    *from = i;
    return n;
}
#endif

// The last `c` in text[0, n), or null (memrchr is not on every target).
const void* memrchr_portable(const unsigned char* text, unsigned char c, size_t n) {
#if defined(__GLIBC__)
    return memrchr(text, c, n);
#else
    while (n > 0)
        if (text[--n] == c) return text + n;
    return nullptr;
#endif
}

// The first occurrence of `needle` (not empty) in text[from, n), or n; `folded`:
// ignoring ASCII case, the needle in lower case. Sixteen starts at a time are
// tested on the needle's first and last byte together, which rules out nearly every
// start at once; the rest are compared in full. Long needles go to glibc's memmem,
// which stays linear where a start-by-start comparison might not.
size_t find_literal(const unsigned char* text, size_t n, size_t from, std::string_view needle, bool folded) {
    const size_t m = needle.size();
    if (from > n || m > n - from) return n;
#if defined(__GLIBC__)
    if (!folded && m > 64) {
        const void* hit = memmem(text + from, n - from, needle.data(), m);
        return hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - text) : n;
    }
#endif
    const auto first = static_cast<unsigned char>(needle[0]);
    const auto last = static_cast<unsigned char>(needle[m - 1]);
    const size_t last_start = n - m;
    size_t i = from;
#if defined(KVR_ERE_AVX2)
    if (have_avx2() && blocks_32_allowed.load(std::memory_order_relaxed)) {
        size_t at = find_literal_blocks_32(text, n, &i, needle, folded);
        if (at < n) return at;
    }
#endif
#if defined(__SSE2__)
    // A third byte from the middle, for needles of common letters ("error").
    const size_t middle = m / 2;
    const auto mid = static_cast<unsigned char>(needle[middle]);
    for (; i + 15 <= last_start; i += 16) {
        __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + m - 1));
        unsigned mask = byte_mask(heads, first, folded) & byte_mask(tails, last, folded);
        if (mask != 0 && m > 2) {
            __m128i mids = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + middle));
            mask &= byte_mask(mids, mid, folded);
        }
        while (mask != 0) {
            size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (m <= 3 || same_bytes(text + at + 1, needle.data() + 1, m - 2, folded)) return at;
            mask &= mask - 1;
        }
    }
    if (i <= last_start && last_start - from >= 15) {
        // The last starts: one more block, ending at the last start, without those
        // the loop has tested.
        const size_t j = last_start - 15;
        __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + j));
        __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + j + m - 1));
        unsigned mask = byte_mask(heads, first, folded) & byte_mask(tails, last, folded);
        mask &= ~((1u << (i - j)) - 1);
        while (mask != 0) {
            size_t at = j + static_cast<size_t>(__builtin_ctz(mask));
            if (m <= 2 || same_bytes(text + at + 1, needle.data() + 1, m - 2, folded)) return at;
            mask &= mask - 1;
        }
        return n;
    }
#endif
    for (; i <= last_start; ++i) {
        if (same_bytes(text + i, needle.data(), 1, folded) && same_bytes(text + i, needle.data(), m, folded)) {
            return i;
        }
    }
    return n;
}

unsigned char upper_ascii(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// REG_ICASE in a bracket expression, as glibc does it in the C locale: the
// elements are read in upper case (so "[a-}]" spans "A" to "}" and "[_-a]" is
// no range), and a byte belongs when its upper case is in that set.
byte_set case_blind(const byte_set& upper_set) {
    byte_set out;
    for (unsigned c = 0; c < 256; ++c)
        if (upper_set.has(upper_ascii(static_cast<unsigned char>(c)))) out.add(c);
    return out;
}

// Character classes of the C locale.
bool class_set(std::string_view name, byte_set* out) {
    byte_set s;
    if (name == "alpha") {
        s.add_range('A', 'Z');
        s.add_range('a', 'z');
    } else if (name == "upper") {
        s.add_range('A', 'Z');
    } else if (name == "lower") {
        s.add_range('a', 'z');
    } else if (name == "digit") {
        s.add_range('0', '9');
    } else if (name == "xdigit") {
        s.add_range('0', '9');
        s.add_range('A', 'F');
        s.add_range('a', 'f');
    } else if (name == "alnum") {
        s.add_range('0', '9');
        s.add_range('A', 'Z');
        s.add_range('a', 'z');
    } else if (name == "space") {
        s.add_range('\t', '\r');
        s.add(' ');
    } else if (name == "blank") {
        s.add('\t');
        s.add(' ');
    } else if (name == "punct") {
        s.add_range(33, 47);
        s.add_range(58, 64);
        s.add_range(91, 96);
        s.add_range(123, 126);
    } else if (name == "print") {
        s.add_range(32, 126);
    } else if (name == "graph") {
        s.add_range(33, 126);
    } else if (name == "cntrl") {
        s.add_range(0, 31);
        s.add(127);
    } else {
        return false;
    }
    *out = s;
    return true;
}

constexpr int INFINITE = -1;

enum class node_kind : uint8_t { empty, set, line_begin, line_end, word_anchor, group, concat, alt, repeat };

// The word anchors of the GNU dialect; a word byte is an ASCII letter, digit or '_'.
enum word_anchor_kind : int {
    WORD_BOUNDARY,      // \b: a word byte on exactly one side
    WORD_NOT_BOUNDARY,  // \B: word bytes on both sides or on neither
    WORD_BEGIN,         // \<: no word byte before, a word byte after
    WORD_END,           // \>: a word byte before, none after
};

bool is_word_byte(unsigned c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Whether an anchor of this kind holds between a byte of kind `before` and one of
// kind `after` (the text's edges count as non-word).
bool word_anchor_holds(int kind, bool before, bool after) {
    switch (kind) {
    case WORD_BOUNDARY: return before != after;
    case WORD_NOT_BOUNDARY: return before == after;
    case WORD_BEGIN: return !before && after;
    default: return before && !after;
    }
}

struct node {
    node_kind kind = node_kind::empty;
    int value = 0;  // set index, or group number
    int min = 0;
    int max = 0;
    std::vector<int> children;
};

struct syntax_tree {
    std::vector<node> nodes;
    std::vector<byte_set> sets;
    int root = -1;
    int groups = 0;
};

// The depth of the tree, found without recursion: the compiler recurses over it, and
// stacked repetitions at every level of nesting could otherwise make it deep.
int tree_depth(const syntax_tree& tree) {
    int deepest = 0;
    std::vector<std::pair<int, int>> stack{{tree.root, 1}};
    while (!stack.empty()) {
        auto [id, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        for (int child : tree.nodes[id].children) stack.emplace_back(child, depth + 1);
    }
    return deepest;
}

constexpr int MAX_TREE_DEPTH = 4 * ERE_MAX_NESTING;

// Recursive descent over the pattern; the depth is bounded by ERE_MAX_NESTING.
class parser {
public:
    parser(std::string_view pattern, int cflags, syntax_tree& tree)
        : pattern_(pattern), icase_((cflags & ERE_ICASE) != 0), newline_((cflags & ERE_NEWLINE) != 0),
          tree_(tree) {}

    int parse() {
        int root = -1;
        int rc = parse_alternation(0, &root);
        if (rc != ERE_OK) return rc;
        // Only a ')' at the top level can stop the outer alternation early, and there it
        // is an ordinary character, so the whole pattern has been read here.
        tree_.root = root;
        tree_.groups = groups_;
        return ERE_OK;
    }

private:
    bool at_end() const { return pos_ >= pattern_.size(); }
    unsigned char peek(size_t ahead = 0) const { return static_cast<unsigned char>(pattern_[pos_ + ahead]); }

    int add_node(node n) {
        tree_.nodes.push_back(std::move(n));
        return static_cast<int>(tree_.nodes.size() - 1);
    }

    int add_set_node(byte_set set) {
        if (icase_) fold_case(set);
        tree_.sets.push_back(set);
        node n;
        n.kind = node_kind::set;
        n.value = static_cast<int>(tree_.sets.size() - 1);
        return add_node(std::move(n));
    }

    int literal(unsigned char c) {
        byte_set s;
        s.add(c);
        return add_set_node(s);
    }

    int parse_alternation(int depth, int* out) {
        if (depth > ERE_MAX_NESTING) return ERE_ESPACE;
        std::vector<int> branches;
        for (;;) {
            int branch = -1;
            int rc = parse_branch(depth, &branch);
            if (rc != ERE_OK) return rc;
            branches.push_back(branch);
            if (!at_end() && peek() == '|') {
                ++pos_;
                continue;
            }
            break;
        }
        if (branches.size() == 1) {
            *out = branches[0];
        } else {
            node n;
            n.kind = node_kind::alt;
            n.children = std::move(branches);
            *out = add_node(std::move(n));
        }
        return ERE_OK;
    }

    int parse_branch(int depth, int* out) {
        std::vector<int> items;
        while (!at_end()) {
            unsigned char c = peek();
            if (c == '|' || (c == ')' && depth > 0)) break;
            int atom = -1;
            bool anchor = false;
            int rc = ERE_OK;
            switch (c) {
            case '(': {
                ++pos_;
                int group = ++groups_;
                int inner = -1;
                rc = parse_alternation(depth + 1, &inner);
                if (rc != ERE_OK) return rc;
                if (at_end() || peek() != ')') return ERE_EPAREN;
                ++pos_;
                node n;
                n.kind = node_kind::group;
                n.value = group;
                n.children.push_back(inner);
                atom = add_node(std::move(n));
                break;
            }
            case '^':
            case '$': {
                ++pos_;
                node n;
                n.kind = c == '^' ? node_kind::line_begin : node_kind::line_end;
                atom = add_node(std::move(n));
                anchor = true;
                break;
            }
            case '.': {
                ++pos_;
                byte_set s;
                s.invert();
                if (newline_) s.remove('\n');
                atom = add_set_node(s);
                break;
            }
            case '[':
                rc = parse_bracket(&atom);
                break;
            case '\\':
                rc = parse_escape(&atom, &anchor);
                break;
            case '*':
            case '+':
            case '?':
            case '{':
                return ERE_BADRPT;
            default:
                ++pos_;
                atom = literal(c);
                break;
            }
            if (rc != ERE_OK) return rc;

            int stacked = 0;
            while (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) {
                if (anchor) return ERE_BADRPT;
                int min = 0;
                int max = INFINITE;
                unsigned char op = peek();
                if (op == '{') {
                    rc = parse_interval(&min, &max);
                    if (rc != ERE_OK) return rc;
                } else {
                    ++pos_;
                    if (op == '+') min = 1;
                    if (op == '?') max = 1;
                }
                if (depth + ++stacked > ERE_MAX_NESTING) return ERE_ESPACE;
                node n;
                n.kind = node_kind::repeat;
                n.min = min;
                n.max = max;
                n.children.push_back(atom);
                atom = add_node(std::move(n));
            }
            items.push_back(atom);
        }
        if (items.size() == 1) {
            *out = items[0];
        } else {
            node n;
            n.kind = items.empty() ? node_kind::empty : node_kind::concat;
            n.children = std::move(items);
            *out = add_node(std::move(n));
        }
        return ERE_OK;
    }

    int parse_escape(int* out, bool* anchor) {
        ++pos_;
        if (at_end()) return ERE_EESCAPE;
        unsigned char c = peek();
        ++pos_;
        byte_set s;
        switch (c) {
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            // Back-references cannot be matched in linear time.
            return ERE_ESUBREG;
        // \W and \S match a line feed even with ERE_NEWLINE, as in glibc.
        case 'w':
        case 'W':
            for (unsigned b = 0; b < 256; ++b) {
                if (is_word_byte(b) == (c == 'w')) s.add(b);
            }
            *out = add_set_node(s);
            return ERE_OK;
        case 's':
        case 'S':
            class_set("space", &s);
            if (c == 'S') s.invert();
            *out = add_set_node(s);
            return ERE_OK;
        case 'b':
        case 'B':
        case '<':
        case '>': {
            node n;
            n.kind = node_kind::word_anchor;
            n.value = c == 'b' ? WORD_BOUNDARY : c == 'B' ? WORD_NOT_BOUNDARY : c == '<' ? WORD_BEGIN : WORD_END;
            *out = add_node(std::move(n));
            *anchor = true;
            return ERE_OK;
        }
        case '`': case '\'':
            // The buffer anchors of the GNU dialect are not part of this engine.
            return ERE_BADPAT;
        default:
            *out = literal(c);
            return ERE_OK;
        }
    }

    // At '{': reads "{m}", "{m,}", "{m,n}" or "{,n}".
    int parse_interval(int* min, int* max) {
        ++pos_;
        auto bad = [this]() {
            return pattern_.find('}', pos_) == std::string_view::npos ? ERE_EBRACE : ERE_BADBR;
        };
        auto read_number = [this](int* value, bool* too_big) {
            bool any = false;
            long v = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                any = true;
                if (v <= ERE_DUP_MAX) v = v * 10 + (peek() - '0');
                ++pos_;
            }
            if (v > ERE_DUP_MAX) *too_big = true;
            *value = static_cast<int>(std::min<long>(v, ERE_DUP_MAX));
            return any;
        };
        bool too_big = false;
        int m = 0;
        int n = 0;
        bool has_m = read_number(&m, &too_big);
        bool comma = false;
        bool has_n = false;
        if (!at_end() && peek() == ',') {
            comma = true;
            ++pos_;
            has_n = read_number(&n, &too_big);
        }
        if (at_end()) return ERE_EBRACE;
        if (peek() != '}') return bad();
        ++pos_;
        if (!has_m && !comma) return ERE_BADBR;
        if (too_big) return ERE_ESIZE;
        *min = has_m ? m : 0;
        *max = has_n ? n : (comma ? INFINITE : m);
        if (*max != INFINITE && *min > *max) return ERE_BADBR;
        return ERE_OK;
    }

    enum class element_kind { character, char_class, equivalence };

    // One element of a bracket expression: a byte, "[.c.]", "[=c=]" or "[:name:]".
    int parse_bracket_element(element_kind* kind, unsigned char* c, byte_set* set) {
        if (peek() == '[' && pos_ + 1 < pattern_.size() && (peek(1) == ':' || peek(1) == '.' || peek(1) == '=')) {
            char delimiter = static_cast<char>(peek(1));
            const char closing[3] = {delimiter, ']', '\0'};
            size_t close = pattern_.find(closing, pos_ + 2);
            if (close == std::string_view::npos) return ERE_EBRACK;
            std::string_view name = pattern_.substr(pos_ + 2, close - (pos_ + 2));
            pos_ = close + 2;
            if (delimiter == ':') {
                // Read in upper case, "lower" would hold nothing; glibc takes both as "alpha".
                if (icase_ && (name == "lower" || name == "upper")) name = "alpha";
                if (!class_set(name, set)) return ERE_ECTYPE;
                *kind = element_kind::char_class;
                return ERE_OK;
            }
            // In the C locale every collating element is a single byte.
            if (name.size() != 1) return ERE_ECOLLATE;
            *c = static_cast<unsigned char>(name[0]);
            if (icase_) *c = upper_ascii(*c);
            *kind = delimiter == '.' ? element_kind::character : element_kind::equivalence;
            return ERE_OK;
        }
        *c = icase_ ? upper_ascii(peek()) : peek();
        ++pos_;
        *kind = element_kind::character;
        return ERE_OK;
    }

    bool range_dash_follows() const {
        return pos_ + 1 < pattern_.size() && pattern_[pos_] == '-' && pattern_[pos_ + 1] != ']';
    }

    int parse_bracket(int* out) {
        ++pos_;
        byte_set s;
        bool negate = false;
        if (!at_end() && peek() == '^') {
            negate = true;
            ++pos_;
        }
        bool first = true;
        for (;;) {
            if (at_end()) return ERE_EBRACK;
            if (peek() == ']' && !first) {
                ++pos_;
                break;
            }
            first = false;
            element_kind kind;
            unsigned char c = 0;
            byte_set cls;
            int rc = parse_bracket_element(&kind, &c, &cls);
            if (rc != ERE_OK) return rc;
            if (kind == element_kind::char_class) {
                s.merge(cls);
                if (range_dash_follows()) return ERE_ERANGE;
                continue;
            }
            if (kind == element_kind::equivalence) {
                s.add(c);
                if (range_dash_follows()) return ERE_ERANGE;
                continue;
            }
            if (!range_dash_follows()) {
                s.add(c);
                continue;
            }
            ++pos_;  // the '-'
            if (at_end()) return ERE_EBRACK;
            element_kind end_kind;
            unsigned char end = 0;
            rc = parse_bracket_element(&end_kind, &end, &cls);
            if (rc != ERE_OK) return rc;
            if (end_kind != element_kind::character || end < c) return ERE_ERANGE;
            s.add_range(c, end);
            // "a-c-e": a range cannot start where another one ended.
            if (range_dash_follows()) return ERE_ERANGE;
        }
        if (icase_) s = case_blind(s);
        if (negate) {
            s.invert();
            if (newline_) s.remove('\n');
        }
        tree_.sets.push_back(s);
        node n;
        n.kind = node_kind::set;
        n.value = static_cast<int>(tree_.sets.size() - 1);
        *out = add_node(std::move(n));
        return ERE_OK;
    }

    std::string_view pattern_;
    size_t pos_ = 0;
    bool icase_;
    bool newline_;
    int groups_ = 0;
    syntax_tree& tree_;
};

// ---------------------------------------------------------------------------------
// Programs

enum op_code : uint8_t {
    OP_SET,         // consume one byte of sets[x]
    OP_SPLIT,       // continue at x (preferred) and at y
    OP_JMP,         // continue at x
    OP_SAVE,        // capture slot x = position
    OP_BEHIND,      // the previous byte (in scan order) ends a line, or the text starts
    OP_AHEAD,       // the next byte (in scan order) is a line feed, or the text ends
    OP_WORD,        // word anchor x (word_anchor_kind) holds between the bytes around
    OP_MATCH,
};

struct instruction {
    op_code op;
    int x = 0;
    int y = 0;
};

struct program_code {
    std::vector<instruction> code;
    int unanchored_start = 0;
    int anchored_start = 0;
    bool has_behind = false;
    bool has_word = false;
};

class compiler {
public:
    compiler(const syntax_tree& tree, bool reverse, program_code& out, size_t limit)
        : tree_(tree), reverse_(reverse), out_(out), limit_(limit) {}

    // False when the program grew beyond the limit.
    bool compile(int full_set) {
        // 0: split to the pattern or to "skip one byte"; 1: any byte; 2: back to 0.
        emit(OP_SPLIT, 3, 1);
        emit(OP_SET, full_set);
        emit(OP_JMP, 0);
        out_.unanchored_start = 0;
        out_.anchored_start = 3;
        node_code(tree_.root);
        emit(OP_MATCH);
        return !too_big_;
    }

private:
    int emit(op_code op, int x = 0, int y = 0) {
        if (out_.code.size() >= limit_) {
            too_big_ = true;
            return static_cast<int>(out_.code.size()) - 1;
        }
        out_.code.push_back(instruction{op, x, y});
        if (op == OP_BEHIND) out_.has_behind = true;
        if (op == OP_WORD) out_.has_word = true;
        return static_cast<int>(out_.code.size() - 1);
    }
    int here() const { return static_cast<int>(out_.code.size()); }

    void node_code(int id) {
        if (too_big_) return;
        const node& n = tree_.nodes[id];
        switch (n.kind) {
        case node_kind::empty:
            break;
        case node_kind::set:
            emit(OP_SET, n.value);
            break;
        case node_kind::line_begin:
            emit(reverse_ ? OP_AHEAD : OP_BEHIND);
            break;
        case node_kind::line_end:
            emit(reverse_ ? OP_BEHIND : OP_AHEAD);
            break;
        case node_kind::word_anchor: {
            // Read backwards, the start of a word is where one ends.
            int kind = n.value;
            if (reverse_ && kind == WORD_BEGIN) kind = WORD_END;
            else if (reverse_ && kind == WORD_END) kind = WORD_BEGIN;
            emit(OP_WORD, kind);
            break;
        }
        case node_kind::group:
            if (!reverse_) emit(OP_SAVE, 2 * n.value);
            node_code(n.children[0]);
            if (!reverse_) emit(OP_SAVE, 2 * n.value + 1);
            break;
        case node_kind::concat:
            if (reverse_) {
                for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) node_code(*it);
            } else {
                for (int c : n.children) node_code(c);
            }
            break;
        case node_kind::alt: {
            std::vector<int> jumps;
            for (size_t i = 0; i < n.children.size(); ++i) {
                if (i + 1 < n.children.size()) {
                    int split = emit(OP_SPLIT);
                    node_code(n.children[i]);
                    jumps.push_back(emit(OP_JMP));
                    if (too_big_) return;
                    out_.code[split].x = split + 1;
                    out_.code[split].y = here();
                } else {
                    node_code(n.children[i]);
                }
            }
            if (too_big_) return;
            for (int j : jumps) out_.code[j].x = here();
            break;
        }
        case node_kind::repeat:
            repeat_code(n);
            break;
        }
    }

    // x{m,} is m-1 copies and a loop "x+", or "(x+)?" for m = 0; x{m,n} is m copies
    // and n-m nested optional copies. An iteration that matches nothing can only be the
    // first one: a later one comes back to the loop's end at a position where the Pike
    // VM has already been, and is dropped there.
    void repeat_code(const node& n) {
        int child = n.children[0];
        if (n.max == INFINITE) {
            for (int i = 1; i < n.min; ++i) node_code(child);
            int skip = n.min == 0 ? emit(OP_SPLIT) : -1;
            int body = here();
            node_code(child);
            int again = emit(OP_SPLIT, body);
            if (too_big_) return;
            int exit = here();
            out_.code[again].y = exit;
            if (skip >= 0) {
                out_.code[skip].x = body;
                out_.code[skip].y = exit;
            }
            return;
        }
        for (int i = 0; i < n.min; ++i) node_code(child);
        std::vector<int> splits;
        for (int i = n.min; i < n.max && !too_big_; ++i) {
            int split = emit(OP_SPLIT);
            if (too_big_) return;
            out_.code[split].x = split + 1;
            splits.push_back(split);
            node_code(child);
        }
        if (too_big_) return;
        for (int s : splits) out_.code[s].y = here();
    }

    const syntax_tree& tree_;
    bool reverse_;
    program_code& out_;
    size_t limit_;
    bool too_big_ = false;
};

// The number of instructions the forward compiler emits for a node (the reverse one
// emits no more), without emitting them; saturates above `cap`. Counted repetitions
// multiply: "x{500}{399}" is seven bytes and 199,500 instructions.
size_t expanded_size(const syntax_tree& tree, int id, size_t cap) {
    auto add = [cap](size_t a, size_t b) { return std::min(cap + 1, a + b); };
    auto times = [cap](size_t a, size_t k) { return k != 0 && a > (cap + 1) / k ? cap + 1 : std::min(cap + 1, a * k); };
    const node& n = tree.nodes[id];
    switch (n.kind) {
    case node_kind::empty:
        return 0;
    case node_kind::set:
    case node_kind::line_begin:
    case node_kind::line_end:
    case node_kind::word_anchor:
        return 1;
    case node_kind::group:
        return add(expanded_size(tree, n.children[0], cap), 2);
    case node_kind::concat:
    case node_kind::alt: {
        size_t total = n.kind == node_kind::alt ? 2 * (n.children.size() - 1) : 0;
        for (int c : n.children) total = add(total, expanded_size(tree, c, cap));
        return total;
    }
    case node_kind::repeat: {
        size_t child = expanded_size(tree, n.children[0], cap);
        if (n.max == INFINITE) {
            size_t copies = n.min > 1 ? static_cast<size_t>(n.min - 1) : 0;
            return add(times(child, copies), add(child, n.min == 0 ? 2 : 1));
        }
        size_t optional = static_cast<size_t>(n.max - n.min);
        return add(times(child, static_cast<size_t>(n.min)), times(add(child, 1), optional));
    }
    }
    return cap + 1;
}

// ---------------------------------------------------------------------------------
// Literals every match holds, found on the tree: what lets a search skip the automaton.
// Under ERE_ICASE a letter is the set of its two cases and the texts are in lower case.

// Longer literals would find no fewer texts; beyond this a node is no longer exact.
constexpr size_t MAX_LITERAL = 8192;

struct literal_info {
    bool exact = false;  // the node matches `text` and nothing else
    std::string text;
    std::string prefix;  // every match starts with it (`text` when exact)
    std::string suffix;  // every match ends with it
    std::string must;    // every match contains it
};

literal_info exact_literal(std::string text) {
    literal_info out;
    out.exact = true;
    out.prefix = out.suffix = out.must = text;
    out.text = std::move(text);
    return out;
}

// The byte a set stands for when it is one literal, or -1.
int literal_byte(const byte_set& set, bool icase) {
    int count = set.count();
    if (count == 1) return static_cast<int>(set.first());
    if (!icase || count != 2) return -1;
    unsigned c = set.first();
    return c >= 'A' && c <= 'Z' && set.has(c + 32) ? static_cast<int>(c + 32) : -1;
}

const std::string& longer(const std::string& a, const std::string& b) { return b.size() > a.size() ? b : a; }

literal_info concat_literals(const literal_info& left, const literal_info& right) {
    if (left.exact && right.exact && left.text.size() + right.text.size() <= MAX_LITERAL) {
        return exact_literal(left.text + right.text);
    }
    literal_info out;
    out.prefix = left.exact ? left.text + right.prefix : left.prefix;
    out.suffix = right.exact ? left.suffix + right.text : right.suffix;
    // The bytes where the two meet are a literal too: left's end before right's start.
    std::string junction = left.suffix + right.prefix;
    out.must = longer(longer(left.must, right.must), junction);
    auto cap_front = [](std::string& t) {
        if (t.size() > MAX_LITERAL) t.resize(MAX_LITERAL);
    };
    auto cap_back = [](std::string& t) {
        if (t.size() > MAX_LITERAL) t.erase(0, t.size() - MAX_LITERAL);
    };
    cap_front(out.prefix);
    cap_back(out.suffix);
    cap_front(out.must);
    return out;
}

std::string common_prefix(const std::string& a, const std::string& b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    return a.substr(0, k);
}

std::string common_suffix(const std::string& a, const std::string& b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[a.size() - 1 - k] == b[b.size() - 1 - k]) ++k;
    return a.substr(a.size() - k);
}

// An anchor, a class or an optional part holds no literal and is not exact: a literal
// never runs across an anchor. Recursion follows the tree, whose depth is bounded.
literal_info literals_of(const syntax_tree& tree, int id, bool icase) {
    const node& n = tree.nodes[id];
    switch (n.kind) {
    case node_kind::empty:
        return exact_literal("");
    case node_kind::set: {
        int c = literal_byte(tree.sets[n.value], icase);
        return c < 0 ? literal_info{} : exact_literal(std::string(1, static_cast<char>(c)));
    }
    case node_kind::line_begin:
    case node_kind::line_end:
    case node_kind::word_anchor:
        return literal_info{};
    case node_kind::group:
        return literals_of(tree, n.children[0], icase);
    case node_kind::concat: {
        literal_info out = exact_literal("");
        for (int child : n.children) out = concat_literals(out, literals_of(tree, child, icase));
        return out;
    }
    case node_kind::alt: {
        literal_info first = literals_of(tree, n.children[0], icase);
        bool same = first.exact;
        literal_info out = first;
        for (size_t i = 1; i < n.children.size(); ++i) {
            literal_info other = literals_of(tree, n.children[i], icase);
            same = same && other.exact && other.text == first.text;
            out.prefix = common_prefix(out.prefix, other.prefix);
            out.suffix = common_suffix(out.suffix, other.suffix);
        }
        if (same) return first;
        out.exact = false;
        out.text.clear();
        out.must = longer(out.prefix, out.suffix);
        return out;
    }
    case node_kind::repeat: {
        if (n.min == 0) return literal_info{};
        literal_info child = literals_of(tree, n.children[0], icase);
        if (!child.exact) {
            // At least one copy, so its literals; its start and end stay those of a copy.
            child.text.clear();
            return child;
        }
        // The first `min` copies are always there, one after another.
        std::string copies;
        for (int i = 0; i < n.min && copies.size() + child.text.size() <= MAX_LITERAL; ++i) copies += child.text;
        if (n.max == n.min && copies.size() == child.text.size() * static_cast<size_t>(n.min)) {
            return exact_literal(copies);
        }
        literal_info out;
        out.prefix = out.must = copies;
        // The copies end the match only when no optional one follows, which is unknown.
        out.suffix = child.text;
        return out;
    }
    }
    return literal_info{};
}

// The length of every match of a node, or -1 when matches differ in length. Bounded
// by the program's size, which the compile has checked.
ptrdiff_t fixed_match_length(const syntax_tree& tree, int id) {
    const node& n = tree.nodes[id];
    switch (n.kind) {
    case node_kind::empty:
    case node_kind::line_begin:
    case node_kind::line_end:
    case node_kind::word_anchor:
        return 0;
    case node_kind::set:
        return 1;
    case node_kind::group:
        return fixed_match_length(tree, n.children[0]);
    case node_kind::concat: {
        ptrdiff_t total = 0;
        for (int child : n.children) {
            ptrdiff_t length = fixed_match_length(tree, child);
            if (length < 0) return -1;
            total += length;
        }
        return total;
    }
    case node_kind::alt: {
        ptrdiff_t first = fixed_match_length(tree, n.children[0]);
        for (size_t i = 1; i < n.children.size() && first >= 0; ++i) {
            if (fixed_match_length(tree, n.children[i]) != first) return -1;
        }
        return first;
    }
    case node_kind::repeat: {
        ptrdiff_t child = fixed_match_length(tree, n.children[0]);
        if (child == 0) return 0;
        if (child < 0 || n.max != n.min) return -1;
        return child * n.min;
    }
    }
    return -1;
}

// ---------------------------------------------------------------------------------
// Lazy DFA over byte classes. A state is the set of program positions still alive
// (consuming ones, MATCH, and look-ahead assertions and word anchors that wait for
// the next byte) with what the byte before was (a line end, a word byte), built on
// demand and cached; when the cache is full it is emptied and refilled.

// The states stay with the compiled expression from one text to the next, within
// these bounds: enough for the states that a large bounded repeat ("[ab]*a[ab]{1000}")
// makes on 4 KiB of text, so that matching such a text again finds them all. Memory
// is at most the pool (16 MiB), the table (4 MiB), the states and the index (1 MiB);
// small patterns use a few KiB, since every part grows with the states made.
constexpr size_t DFA_MAX_STATES = ERE_DFA_MAX_STATES;
// Program positions kept by all cached states together (in their pool), or the
// words of the wide states' bit sets: 16 MiB either way.
constexpr size_t DFA_MAX_STORED_POSITIONS = 4 * 1024 * 1024;
constexpr size_t DFA_MAX_STORED_WORDS = 2 * 1024 * 1024;
// Programs of this many instructions or more keep their states as bit sets.
constexpr size_t WIDE_PROGRAM = 512;
std::atomic<size_t> wide_program{WIDE_PROGRAM};
// Transition table entries (states times byte classes).
constexpr size_t DFA_MAX_TABLE_ENTRIES = 1024 * 1024;
constexpr size_t DFA_FIRST_INDEX_SLOTS = 64;
// Longer fixed starts would not skip faster.
constexpr size_t MAX_SKIP_PREFIX = 64;
// Beyond this many possible first bytes a skipping loop gains nothing.
constexpr int MAX_SKIP_TABLE_BYTES = 160;

// What lies around a text position, as the empty moves from it see it: whether the
// byte before is a line feed (or the edge, where it counts) and a word byte, and the
// same of the byte after. `ahead` is -1 while that byte is not known: look-ahead
// assertions and word anchors then stay in the set and wait (those that cannot hold
// whatever comes next are dropped), and `word_after` means nothing.
struct surroundings {
    bool behind;
    bool word_before;
    int ahead;  // -1 unknown, 0 or 1
    bool word_after;

    static surroundings before_unknown(bool behind, bool word_before) { return {behind, word_before, -1, false}; }
};

class lazy_dfa {
public:
    void init(const program_code* program, const std::vector<byte_set>* sets, bool newline) {
        program_ = program;
        sets_ = sets;
        newline_ = newline;
        use_behind_ = program->has_behind;
        use_word_ = program->has_word;
        build_classes();
        visited_.assign(program->code.size(), 0);
        bits_.assign(program->code.size() / 64 + 1, 0);
        init_wide();
        // With "^" somewhere the idle state depends on whether a line ends before:
        // skip only when every match starts at a line start. With word anchors it
        // depends on the byte before, which the scan looks at when it lands.
        skip_kind_ = skip_none;
        if (use_behind_) {
            if (starts_at_line_start()) skip_kind_ = skip_line;
        } else {
            build_skip();
        }
        flush();
    }

    // Forward, unanchored from position 0: the first position where a match ends, or -1.
    // With `from` > 0 the scan starts there, where no match may start before.
    ptrdiff_t first_match_end(const unsigned char* text, size_t n, size_t from, bool bol, bool eol) {
        return use_word_ ? first_match_end_in<true>(text, n, from, bol, eol)
                         : first_match_end_in<false>(text, n, from, bol, eol);
    }

private:
    // The scan itself; without word anchors there is one idle state, and the loop
    // compares with it alone.
    template <bool Words>
    ptrdiff_t first_match_end_in(const unsigned char* text, size_t n, size_t from, bool bol, bool eol) {
        // With skipping there is no "^", so the start is the idle state found first.
        if (skip_kind_ != skip_none && idle_generation_ != generation_) find_idle();
        const bool behind = from == 0 ? bol : newline_ && text[from - 1] == '\n';
        const bool word_before = Words && from > 0 && is_word_byte(text[from - 1]);
        int s = start_state(program_->unanchored_start, behind, word_before) * classes_;
        int idle = skip_kind_ == skip_none ? -1 : idle_row_;
        int idle_after_word = skip_kind_ == skip_none ? -1 : idle_after_word_row_;
        uint64_t generation = generation_;
        const int32_t* table = table_.data();
        next_first_.fill(0);
        size_t i = from;
        for (;;) {
            if (s == idle || (Words && s == idle_after_word)) {
                // No partial match is alive: jump to where a match can begin.
                size_t at = next_candidate(text, n, i);
                if (at >= n) return -1;
                if (at != i) s = Words && is_word_byte(text[at - 1]) ? idle_after_word : idle;
                i = at;
            }
            if (i >= n) break;
            int32_t e = table[s + byte_class_[text[i]]];
            if (e < 0) {
                e = transition(s, text[i]);
                table = table_.data();
                if (generation != generation_) {
                    if (idle >= 0) {
                        find_idle();
                        idle = idle_row_;
                        idle_after_word = idle_after_word_row_;
                    }
                    generation = generation_;
                    table = table_.data();
                }
            }
            if (e & 1) return static_cast<ptrdiff_t>(i);
            s = e >> 2;
            ++i;
        }
        return accepts_at_end(s / classes_, eol) ? static_cast<ptrdiff_t>(n) : -1;
    }

    // The idle states of the search: nothing but its loop alive, after a non-word byte
    // and after a word byte (one state without word anchors). Only the first state
    // made after a flush can flush again, and the cache then has room for the second.
    void find_idle() {
        do {
            idle_generation_ = generation_;
            idle_row_ = start_state(program_->unanchored_start, false, false) * classes_;
            idle_after_word_row_ = start_state(program_->unanchored_start, false, true) * classes_;
        } while (idle_generation_ != generation_);
    }

public:
    // Forward, anchored at `from`: the last position where a match ends, or -1.
    ptrdiff_t longest_match_end(const unsigned char* text, size_t n, size_t from, bool behind, bool eol) {
        bool word_before = from > 0 && is_word_byte(text[from - 1]);
        int s = start_state(program_->anchored_start, behind, word_before) * classes_;
        ptrdiff_t last = -1;
        const int32_t* table = table_.data();
        for (size_t i = from; i < n; ++i) {
            int32_t e = table[s + byte_class_[text[i]]];
            if (e < 0) {
                e = transition(s, text[i]);
                table = table_.data();
            }
            if (e & 1) last = static_cast<ptrdiff_t>(i);
            if (e & 2) return last;  // nothing is alive any more
            s = e >> 2;
        }
        if (accepts_at_end(s / classes_, eol)) last = static_cast<ptrdiff_t>(n);
        return last;
    }

    // Reverse program, unanchored from the end of the text down to 0: the smallest
    // position where a match starts, or -1.
    ptrdiff_t leftmost_match_start(const unsigned char* text, size_t n, bool bol, bool eol) {
        int s = start_state(program_->unanchored_start, eol, false) * classes_;
        ptrdiff_t last = -1;
        const int32_t* table = table_.data();
        for (size_t i = n; i > 0; --i) {
            int32_t e = table[s + byte_class_[text[i - 1]]];
            if (e < 0) {
                e = transition(s, text[i - 1]);
                table = table_.data();
            }
            if (e & 1) last = static_cast<ptrdiff_t>(i);
            s = e >> 2;
        }
        if (accepts_at_end(s / classes_, bol)) last = 0;
        return last;
    }

    ere_cache_figures figures() const {
        ere_cache_figures f;
        f.states = states_.size();
        f.states_built = states_built_;
        f.bytes = pool_.capacity() * sizeof(int) + bit_pool_.capacity() * sizeof(uint64_t) +
                  table_.capacity() * sizeof(int32_t) + index_.capacity() * sizeof(int32_t) +
                  states_.capacity() * sizeof(state);
        for (const auto& bits : accepts_) f.bytes += bits.capacity() * sizeof(uint64_t);
        return f;
    }

private:
    // A state's positions are pool_[offset, offset + size), sorted.
    struct state {
        uint32_t offset = 0;
        uint32_t size = 0;
        uint64_t hash = 0;
        bool behind = false;
        bool word_before = false;  // the byte before (in scan order) is a word byte
        int8_t accepts_at_edge[2] = {-1, -1};  // MATCH reached at the text's end, per edge flag
        bool has_match = false;  // MATCH is among the positions
        bool waiting = false;    // a look-ahead or a word anchor waits for the next byte
    };

    void build_classes() {
        // Split the 256 bytes into classes that every set treats alike; the line feed
        // always has a class of its own because the anchors look at it, and the word
        // bytes are apart from the others when a word anchor looks at them. A repeated
        // piece of pattern puts the same set into the program many times: each set is
        // refined in once, so the work follows the pattern, not the program.
        std::array<uint16_t, 256> id{};
        int count = 1;
        auto refine = [&id, &count](const auto& member) {
            std::array<int16_t, 512> remap;
            remap.fill(-1);
            int next = 0;
            for (unsigned c = 0; c < 256; ++c) {
                int key = (id[c] << 1) | (member(c) ? 1 : 0);
                if (remap[key] < 0) remap[key] = static_cast<int16_t>(next++);
                id[c] = static_cast<uint16_t>(remap[key]);
            }
            count = next;
        };
        refine([](unsigned c) { return c == '\n'; });
        if (use_word_) refine([](unsigned c) { return is_word_byte(c); });
        std::vector<bool> used(sets_->size(), false);
        for (const auto& ins : program_->code) {
            if (ins.op != OP_SET || used[ins.x]) continue;
            used[ins.x] = true;
            if (count == 256) break;  // every byte is a class of its own already
            const byte_set& set = (*sets_)[ins.x];
            refine([&set](unsigned c) { return set.has(c); });
        }
        classes_ = 0;
        for (unsigned c = 0; c < 256; ++c) {
            byte_class_[c] = static_cast<uint8_t>(id[c]);
            classes_ = std::max(classes_, static_cast<int>(id[c]) + 1);
            representative_[id[c]] = static_cast<uint8_t>(c);
        }
        newline_class_ = byte_class_['\n'];
    }

    // What every match starts with, for skipping ahead while no match is in progress:
    // a fixed string of two bytes or more, or else one of at most four bytes. Nothing
    // when the pattern can match the empty string or starts with an assertion.
    void build_skip() {
        skip_kind_ = skip_none;
        prefix_.clear();
        int pc = program_->anchored_start;
        for (size_t guard = 0; guard < program_->code.size(); ++guard) {
            const instruction& ins = program_->code[pc];
            // Captures and word anchors read no byte, and an anchor only narrows where
            // a match can start.
            if (ins.op == OP_SAVE || ins.op == OP_WORD) {
                ++pc;
                continue;
            }
            if (ins.op != OP_SET || (*sets_)[ins.x].count() != 1 || prefix_.size() >= MAX_SKIP_PREFIX) break;
            prefix_.push_back(static_cast<char>((*sets_)[ins.x].first()));
            ++pc;
        }
        if (prefix_.size() >= 2) {
            skip_kind_ = skip_prefix;
            return;
        }
        byte_set first;
        bool open_start = false;  // an anchor or the empty match comes first somewhere
        visit_first_steps([&](const instruction& ins) {
            if (ins.op != OP_SET) {
                open_start = true;
                return false;
            }
            first.merge((*sets_)[ins.x]);
            return true;
        });
        if (open_start) return;
        int count = first.count();
        if (count == 0) return;
        if (count > static_cast<int>(first_bytes_.size())) {
            // Too many for memchr; a table still passes over other bytes faster than
            // the automaton walks them, unless nearly every byte may start a match.
            if (count > MAX_SKIP_TABLE_BYTES) return;
            for (unsigned c = 0; c < 256; ++c) first_table_[c] = first.has(c);
            skip_kind_ = skip_table;
            return;
        }
        first_count_ = 0;
        for (unsigned c = 0; c < 256; ++c) {
            if (first.has(c)) first_bytes_[first_count_++] = static_cast<unsigned char>(c);
        }
        skip_kind_ = skip_bytes;
    }

    // Whether every path from the start meets "^" before it reads a byte or matches:
    // then a match can begin only at the text's start or after a line feed.
    bool starts_at_line_start() const {
        bool anchored = false;
        bool reads_first = false;
        visit_first_steps([&](const instruction& ins) {
            if (ins.op == OP_BEHIND) {
                anchored = true;
                return true;
            }
            reads_first = true;
            return false;
        });
        return anchored && !reads_first;
    }

    // Walks the empty moves from the start (splits, jumps, captures, word anchors) and
    // calls `visit` with each first instruction that reads a byte, asserts a line edge
    // or matches; a false answer ends the walk.
    template <typename Visit>
    void visit_first_steps(Visit&& visit) const {
        std::vector<int> stack{program_->anchored_start};
        std::vector<bool> seen(program_->code.size(), false);
        while (!stack.empty()) {
            int at = stack.back();
            stack.pop_back();
            if (seen[at]) continue;
            seen[at] = true;
            const instruction& ins = program_->code[at];
            switch (ins.op) {
            case OP_SPLIT:
                stack.push_back(ins.x);
                stack.push_back(ins.y);
                break;
            case OP_JMP:
                stack.push_back(ins.x);
                break;
            case OP_SAVE:
            case OP_WORD:
                stack.push_back(at + 1);
                break;
            case OP_SET:
            case OP_BEHIND:
            case OP_AHEAD:
            case OP_MATCH:
                if (!visit(ins)) return;
                break;
            }
        }
    }

    // The next position at or after i where a match can begin, or n. For a pattern
    // that starts with "^", the scan lands on the line feed before the next line, in
    // the idle state, and reads it as usual.
    size_t next_candidate(const unsigned char* text, size_t n, size_t i) {
        if (i >= n) return n;
        if (skip_kind_ == skip_prefix) {
            return find_literal(text, n, i, prefix_, false);
        }
        if (skip_kind_ == skip_table) {
            while (i < n && !first_table_[text[i]]) ++i;
            return i;
        }
        if (skip_kind_ == skip_line) {
            const void* hit = newline_ ? std::memchr(text + i, '\n', n - i) : nullptr;
            return hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - text) : n;
        }
        // One memchr per first byte, each remembered until the scan passes it.
        size_t best = n;
        for (int k = 0; k < first_count_; ++k) {
            if (next_first_[k] < i + 1) {
                const void* hit = std::memchr(text + i, first_bytes_[k], n - i);
                next_first_[k] = hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - text) + 1 : n + 1;
            }
            best = std::min(best, next_first_[k] - 1);
        }
        return best;
    }

    void flush() {
        states_.clear();
        pool_.clear();
        bit_pool_.clear();
        index_.assign(DFA_FIRST_INDEX_SLOTS, -1);
        table_.clear();
        start_ids_.clear();
        ++generation_;
    }

    // Follows the empty moves from `seeds` in the surroundings `around`.
    void closure(const std::vector<int>& seeds, surroundings around, std::vector<int>& out, bool* matched) {
        ++stamp_;
        if (stamp_ == 0) {
            std::fill(visited_.begin(), visited_.end(), 0);
            stamp_ = 1;
        }
        for (int seed : seeds) {
            // Most seeds read a byte and lead nowhere else: no walk for them.
            if (visited_[seed] == stamp_) continue;
            if (program_->code[seed].op == OP_SET) {
                visited_[seed] = stamp_;
                out.push_back(seed);
                continue;
            }
            stack_.push_back(seed);
            walk_closure(around, out, matched);
        }
    }

    // The walk of closure() from the positions on the stack.
    void walk_closure(surroundings around, std::vector<int>& out, bool* matched) {
        while (!stack_.empty()) {
            int pc = stack_.back();
            stack_.pop_back();
            if (visited_[pc] == stamp_) continue;
            visited_[pc] = stamp_;
            const instruction& ins = program_->code[pc];
            switch (ins.op) {
            case OP_SET:
                out.push_back(pc);
                break;
            case OP_MATCH:
                out.push_back(pc);
                if (matched) *matched = true;
                break;
            case OP_SPLIT:
                stack_.push_back(ins.y);
                stack_.push_back(ins.x);
                break;
            case OP_JMP:
                stack_.push_back(ins.x);
                break;
            case OP_SAVE:
                stack_.push_back(pc + 1);
                break;
            case OP_BEHIND:
                if (around.behind) stack_.push_back(pc + 1);
                break;
            case OP_AHEAD:
                if (around.ahead < 0) {
                    out.push_back(pc);
                } else if (around.ahead == 1) {
                    stack_.push_back(pc + 1);
                }
                break;
            case OP_WORD:
                if (around.ahead < 0) {
                    if (word_anchor_holds(ins.x, around.word_before, false) ||
                        word_anchor_holds(ins.x, around.word_before, true)) {
                        out.push_back(pc);
                    }
                } else if (word_anchor_holds(ins.x, around.word_before, around.word_after)) {
                    stack_.push_back(pc + 1);
                }
                break;
            }
        }
    }

    // Sorts distinct program positions in time linear in their count and the
    // program's size (a word per 64 positions), where a comparison sort of a state
    // of a thousand positions costs far more.
    void sort_positions(std::vector<int>& pcs) {
        int low = pcs[0];
        int high = pcs[0];
        // Neighbours mostly share a word: gather its bits in a register, so that the
        // stores do not wait on one another.
        size_t word_index = static_cast<size_t>(pcs[0]) >> 6;
        uint64_t gathered = 0;
        for (int pc : pcs) {
            size_t w = static_cast<size_t>(pc) >> 6;
            if (w != word_index) {
                bits_[word_index] |= gathered;
                word_index = w;
                gathered = 0;
            }
            gathered |= uint64_t{1} << (pc & 63);
            low = std::min(low, pc);
            high = std::max(high, pc);
        }
        bits_[word_index] |= gathered;
        pcs.clear();
        for (size_t w = static_cast<size_t>(low) >> 6; w <= (static_cast<size_t>(high) >> 6); ++w) {
            uint64_t word = bits_[w];
            bits_[w] = 0;
            while (word != 0) {
                pcs.push_back(static_cast<int>(w * 64 + __builtin_ctzll(word)));
                word &= word - 1;
            }
        }
    }

    // The index slot that holds this state, or the empty one where it would go (open
    // addressing; the index keeps at least twice as many slots as there are states).
    size_t find_slot(const std::vector<int>& pcs, bool behind, bool word_before, uint64_t hash) const {
        size_t mask = index_.size() - 1;
        for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            int id = index_[slot];
            if (id < 0) return slot;
            const state& st = states_[id];
            if (st.hash == hash && st.size == pcs.size() && st.behind == behind && st.word_before == word_before &&
                std::equal(pcs.begin(), pcs.end(), pool_.begin() + st.offset)) {
                return slot;
            }
        }
    }

    template <typename T>
    static void grow_within(std::vector<T>& v, size_t needed, size_t bound) {
        if (needed > v.capacity()) v.reserve(std::min(std::max(needed, 2 * v.capacity()), bound));
    }

    void grow_index() {
        index_.assign(2 * index_.size(), -1);
        size_t mask = index_.size() - 1;
        for (size_t id = 0; id < states_.size(); ++id) {
            size_t slot = states_[id].hash & mask;
            while (index_[slot] >= 0) slot = (slot + 1) & mask;
            index_[slot] = static_cast<int32_t>(id);
        }
    }

    // A hash of a set of positions: a sum of mixed positions, with no chain from one
    // to the next, so that a state of a thousand positions hashes at the pace of the
    // multiplier, then mixed once more.
    static uint64_t state_hash(const std::vector<int>& pcs, bool behind, bool word_before) {
        uint64_t sum = pcs.size();
        for (int pc : pcs) {
            uint64_t x = (static_cast<uint64_t>(static_cast<uint32_t>(pc)) + 1) * 0x9e3779b97f4a7c15ull;
            sum += x ^ (x >> 32);
        }
        uint64_t z = sum ^ ((behind ? 1u : 0u) | (word_before ? 2u : 0u));
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    int intern(std::vector<int>& pcs, bool behind, bool word_before) {
        if (wide_) {
            std::fill(wide_next_.begin(), wide_next_.end(), 0);
            for (int pc : pcs) wide_next_[static_cast<size_t>(pc) >> 6] |= uint64_t{1} << (pc & 63);
            return intern_bits(wide_next_, behind, word_before);
        }
        if (!std::is_sorted(pcs.begin(), pcs.end())) sort_positions(pcs);
        if (!use_behind_) behind = false;
        if (!use_word_) word_before = false;
        uint64_t hash = state_hash(pcs, behind, word_before);
        size_t slot = find_slot(pcs, behind, word_before, hash);
        if (index_[slot] >= 0) return index_[slot];
        if (make_room(pool_.size() + pcs.size() > DFA_MAX_STORED_POSITIONS)) {
            slot = find_slot(pcs, behind, word_before, hash);
        }
        state st;
        st.offset = static_cast<uint32_t>(pool_.size());
        st.size = static_cast<uint32_t>(pcs.size());
        st.hash = hash;
        st.behind = behind;
        st.word_before = word_before;
        for (int pc : pcs) {
            op_code op = program_->code[pc].op;
            if (op == OP_MATCH) st.has_match = true;
            if (op == OP_AHEAD || op == OP_WORD) st.waiting = true;
        }
        // Grown by hand so that no vector holds more than its bound.
        grow_within(pool_, pool_.size() + pcs.size(), DFA_MAX_STORED_POSITIONS);
        pool_.insert(pool_.end(), pcs.begin(), pcs.end());
        return add_state(st, slot);
    }

    // Before a new state: empties the cache when it is full (`pool_full`: its pool
    // has no room for the state), or grows the index; true when slots have moved.
    bool make_room(bool pool_full) {
        if (pool_full || states_.size() >= DFA_MAX_STATES ||
            (states_.size() + 1) * static_cast<size_t>(classes_) > DFA_MAX_TABLE_ENTRIES) {
            flush();
            return true;
        }
        if (2 * (states_.size() + 1) > index_.size()) {
            grow_index();
            return true;
        }
        return false;
    }

    // Stores a new state whose positions are in the pool already.
    int add_state(const state& st, size_t slot) {
        grow_within(states_, states_.size() + 1, DFA_MAX_STATES);
        states_.push_back(st);
        grow_within(table_, (states_.size()) * classes_, DFA_MAX_TABLE_ENTRIES);
        table_.resize(states_.size() * classes_, -1);
        ++states_built_;
        int id = static_cast<int>(states_.size() - 1);
        index_[slot] = id;
        return id;
    }

    int start_state(int entry, bool behind, bool word_before) {
        if (!use_behind_) behind = false;
        if (!use_word_) word_before = false;
        int slot = (entry == program_->anchored_start ? 4 : 0) + (word_before ? 2 : 0) + (behind ? 1 : 0);
        if (start_ids_.empty()) start_ids_.assign(8, -1);
        if (start_ids_[slot] >= 0) return start_ids_[slot];
        std::vector<int> seeds{entry};
        std::vector<int> pcs;
        closure(seeds, surroundings::before_unknown(behind, word_before), pcs, nullptr);
        int id = intern(pcs, behind, word_before);
        if (start_ids_.empty()) start_ids_.assign(8, -1);
        start_ids_[slot] = id;
        return id;
    }

    // Resolves waiting look-aheads of state s for the next byte (a line feed or the
    // edge where `ahead`; a word byte where `word_after`); true when MATCH is reached
    // before that byte. `consuming` receives the positions that read it.
    bool resolve(int s, bool ahead, bool word_after, std::vector<int>& consuming) {
        const state& st = states_[s];
        bool matched = false;
        std::vector<int>& seeds = seeds_;
        seeds.clear();
        const int* positions = positions_of(st);
        for (uint32_t k = 0; k < st.size; ++k) {
            int pc = positions[k];
            const instruction& ins = program_->code[pc];
            if (ins.op == OP_SET) {
                consuming.push_back(pc);
            } else if (ins.op == OP_MATCH) {
                matched = true;
            } else if (ins.op == OP_AHEAD && ahead) {
                seeds.push_back(pc + 1);
            } else if (ins.op == OP_WORD && word_anchor_holds(ins.x, st.word_before, word_after)) {
                seeds.push_back(pc + 1);
            }
        }
        if (!seeds.empty()) {
            std::vector<int>& more = more_;
            more.clear();
            closure(seeds, surroundings{st.behind, st.word_before, ahead ? 1 : 0, word_after}, more, &matched);
            for (int pc : more) {
                if (program_->code[pc].op == OP_SET) consuming.push_back(pc);
            }
        }
        return matched;
    }

    bool accepts_at_end(int s, bool edge) {
        int8_t& known = states_[s].accepts_at_edge[edge ? 1 : 0];
        if (known < 0) {
            consuming_.clear();
            known = resolve(s, edge, false, consuming_) ? 1 : 0;
        }
        return known == 1;
    }

    // Entry for (state row, byte): the next state's row (state * classes) * 4, plus 2
    // when the next state is dead (no position alive), plus 1 when a match ended before
    // the byte. Rows rather than numbers keep a multiplication out of the scan loops.
    __attribute__((noinline)) int32_t transition(int row, unsigned char byte) {
        int s = row / classes_;
        int cls = byte_class_[byte];
        int32_t e = table_[static_cast<size_t>(row) + cls];
        if (e >= 0) return e;
        bool is_newline = newline_ && cls == newline_class_;
        unsigned char rep = representative_[cls];
        bool is_word = use_word_ && is_word_byte(rep);
        std::vector<int>& kernel = kernel_;
        kernel.clear();
        bool matched;
        if (wide_ && !states_[s].waiting) return wide_transition(row, s, cls, is_newline, is_word);
        if (!states_[s].waiting) {
            // Nothing to resolve: the positions that read this byte move on.
            const state& st = states_[s];
            matched = st.has_match;
            const int* positions = pool_.data() + st.offset;
            for (uint32_t k = 0; k < st.size; ++k) {
                const instruction& ins = program_->code[positions[k]];
                if (ins.op == OP_SET && (*sets_)[ins.x].has(rep)) kernel.push_back(positions[k] + 1);
            }
        } else {
            std::vector<int>& consuming = consuming_;
            consuming.clear();
            matched = resolve(s, is_newline, is_word, consuming);
            for (int pc : consuming) {
                if ((*sets_)[program_->code[pc].x].has(rep)) kernel.push_back(pc + 1);
            }
        }
        std::vector<int>& next = next_;
        next.clear();
        closure(kernel, surroundings::before_unknown(is_newline, is_word), next, nullptr);
        uint64_t generation = generation_;
        bool dead = next.empty();
        int id = intern(next, is_newline, is_word);
        e = id * classes_ * 4 + (dead ? 2 : 0) + (matched ? 1 : 0);
        // After a flush, state s is gone and its row with it.
        if (generation == generation_) table_[static_cast<size_t>(row) + cls] = e;
        return e;
    }

    // Wide states. In a large program (a large bounded repeat is a chain of a thousand
    // positions) a state holds hundreds of positions, and a list of them costs its
    // length in every step: such a program keeps its states as bit sets instead, one
    // bit per instruction, and moves a state on by whole words: the positions that
    // read the byte are the state and the byte's class's readers, each then steps to
    // the next instruction (a shift by one), and only those that land on an empty move
    // are walked. A state costs the program's size over 64 words, whatever it holds.
    void init_wide() {
        const size_t size = program_->code.size();
        wide_ = size >= wide_program.load(std::memory_order_relaxed);
        accepts_.clear();
        if (!wide_) return;
        words_ = (size + 63) / 64;
        plain_.assign(words_, 0);
        matches_.assign(words_, 0);
        waits_.assign(words_, 0);
        for (size_t pc = 0; pc < size; ++pc) {
            const uint64_t bit = uint64_t{1} << (pc & 63);
            const op_code op = program_->code[pc].op;
            if (op == OP_SET || op == OP_MATCH) plain_[pc >> 6] |= bit;
            if (op == OP_MATCH) matches_[pc >> 6] |= bit;
            if (op == OP_AHEAD || op == OP_WORD) waits_[pc >> 6] |= bit;
        }
        accepts_.resize(static_cast<size_t>(classes_));
        wide_kernel_.assign(words_, 0);
        wide_next_.assign(words_, 0);
    }

    // The positions that read a byte of this class, made when first needed.
    const std::vector<uint64_t>& accepts_for(int cls) {
        std::vector<uint64_t>& bits = accepts_[static_cast<size_t>(cls)];
        if (bits.empty()) {
            bits.assign(words_, 0);
            const unsigned char rep = representative_[cls];
            for (size_t pc = 0; pc < program_->code.size(); ++pc) {
                const instruction& ins = program_->code[pc];
                if (ins.op == OP_SET && (*sets_)[ins.x].has(rep)) bits[pc >> 6] |= uint64_t{1} << (pc & 63);
            }
        }
        return bits;
    }

    // The positions of a state as a sorted list (a wide state's are listed into a
    // scratch list, valid until the next call).
    const int* positions_of(const state& st) {
        if (!wide_) return pool_.data() + st.offset;
        listed_.clear();
        const uint64_t* bits = bit_pool_.data() + st.offset;
        for (size_t w = 0; w < words_; ++w) {
            for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
                listed_.push_back(static_cast<int>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
            }
        }
        return listed_.data();
    }

    int32_t wide_transition(int row, int s, int cls, bool is_newline, bool is_word) {
        const state& st = states_[s];
        const bool matched = st.has_match;
        const uint64_t* from = bit_pool_.data() + st.offset;
        const std::vector<uint64_t>& readers = accepts_for(cls);
        from = bit_pool_.data() + st.offset;  // accepts_for allocates nothing in the pool
        uint64_t carry = 0;
        for (size_t w = 0; w < words_; ++w) {
            const uint64_t read = from[w] & readers[w];
            wide_kernel_[w] = (read << 1) | carry;
            carry = read >> 63;
        }
        // Positions that read the next byte or match stay as they are; the others are
        // empty moves, walked as closure() walks them.
        ++stamp_;
        if (stamp_ == 0) {
            std::fill(visited_.begin(), visited_.end(), 0);
            stamp_ = 1;
        }
        std::vector<int>& reached = more_;
        reached.clear();
        for (size_t w = 0; w < words_; ++w) {
            wide_next_[w] = wide_kernel_[w] & plain_[w];
            for (uint64_t moves = wide_kernel_[w] & ~plain_[w]; moves != 0; moves &= moves - 1) {
                const int pc = static_cast<int>(w * 64 + static_cast<size_t>(__builtin_ctzll(moves)));
                if (visited_[pc] == stamp_) continue;
                stack_.push_back(pc);
                walk_closure(surroundings::before_unknown(is_newline, is_word), reached, nullptr);
            }
        }
        for (int pc : reached) wide_next_[static_cast<size_t>(pc) >> 6] |= uint64_t{1} << (pc & 63);
        bool dead = true;
        for (size_t w = 0; w < words_ && dead; ++w) dead = wide_next_[w] == 0;
        const uint64_t generation = generation_;
        const int id = intern_bits(wide_next_, is_newline, is_word);
        const int32_t e = id * classes_ * 4 + (dead ? 2 : 0) + (matched ? 1 : 0);
        if (generation == generation_) table_[static_cast<size_t>(row) + cls] = e;
        return e;
    }

    static uint64_t words_hash(const std::vector<uint64_t>& bits, bool behind, bool word_before) {
        uint64_t sum = (behind ? 1u : 0u) | (word_before ? 2u : 0u);
        for (size_t w = 0; w < bits.size(); ++w) {
            uint64_t x = (bits[w] + w) * 0x9e3779b97f4a7c15ull;
            sum += x ^ (x >> 29);
        }
        sum = (sum ^ (sum >> 30)) * 0xbf58476d1ce4e5b9ull;
        sum = (sum ^ (sum >> 27)) * 0x94d049bb133111ebull;
        return sum ^ (sum >> 31);
    }

    size_t find_slot_bits(const std::vector<uint64_t>& bits, bool behind, bool word_before, uint64_t hash) const {
        const size_t mask = index_.size() - 1;
        for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const int id = index_[slot];
            if (id < 0) return slot;
            const state& st = states_[id];
            if (st.hash == hash && st.behind == behind && st.word_before == word_before &&
                std::equal(bits.begin(), bits.end(), bit_pool_.begin() + st.offset)) {
                return slot;
            }
        }
    }

    int intern_bits(const std::vector<uint64_t>& bits, bool behind, bool word_before) {
        if (!use_behind_) behind = false;
        if (!use_word_) word_before = false;
        const uint64_t hash = words_hash(bits, behind, word_before);
        size_t slot = find_slot_bits(bits, behind, word_before, hash);
        if (index_[slot] >= 0) return index_[slot];
        if (make_room(bit_pool_.size() + words_ > DFA_MAX_STORED_WORDS)) {
            slot = find_slot_bits(bits, behind, word_before, hash);
        }
        state st;
        st.offset = static_cast<uint32_t>(bit_pool_.size());
        st.hash = hash;
        st.behind = behind;
        st.word_before = word_before;
        uint32_t count = 0;
        for (size_t w = 0; w < words_; ++w) {
            count += static_cast<uint32_t>(__builtin_popcountll(bits[w]));
            if (bits[w] & matches_[w]) st.has_match = true;
            if (bits[w] & waits_[w]) st.waiting = true;
        }
        st.size = count;
        grow_within(bit_pool_, bit_pool_.size() + words_, DFA_MAX_STORED_WORDS);
        bit_pool_.insert(bit_pool_.end(), bits.begin(), bits.end());
        return add_state(st, slot);
    }

    bool wide_ = false;
    size_t words_ = 0;
    std::vector<uint64_t> bit_pool_;  // words_ words per state
    std::vector<uint64_t> plain_;     // SET and MATCH positions
    std::vector<uint64_t> matches_;   // MATCH
    std::vector<uint64_t> waits_;     // look-aheads and word anchors
    std::vector<std::vector<uint64_t>> accepts_;  // per byte class, once needed
    std::vector<uint64_t> wide_kernel_;
    std::vector<uint64_t> wide_next_;
    std::vector<int> listed_;

    const program_code* program_ = nullptr;
    const std::vector<byte_set>* sets_ = nullptr;
    bool newline_ = false;
    bool use_behind_ = false;
    bool use_word_ = false;
    std::array<uint8_t, 256> byte_class_{};
    std::array<uint8_t, 256> representative_{};
    int classes_ = 1;
    int newline_class_ = 0;
    enum skip_mode { skip_none, skip_prefix, skip_bytes, skip_table, skip_line };
    skip_mode skip_kind_ = skip_none;
    std::string prefix_;
    std::array<bool, 256> first_table_{};
    std::array<unsigned char, 4> first_bytes_{};
    int first_count_ = 0;
    std::array<size_t, 4> next_first_{};  // 1 + position of the next such byte; 0 unknown

    std::vector<state> states_;
    size_t states_built_ = 0;
    std::vector<int> pool_;
    std::vector<int32_t> index_;
    std::vector<int32_t> table_;
    std::vector<int> start_ids_;
    uint64_t generation_ = 0;
    uint64_t idle_generation_ = ~uint64_t{0};
    int idle_row_ = -1;
    int idle_after_word_row_ = -1;

    std::vector<uint32_t> visited_;
    uint32_t stamp_ = 0;
    std::vector<int> stack_;
    // Scratch space of transition() and resolve(), kept to spare allocations.
    std::vector<int> seeds_;
    std::vector<int> more_;
    std::vector<int> consuming_;
    std::vector<int> kernel_;
    std::vector<int> next_;
    std::vector<uint64_t> bits_;  // all zero between calls of sort_positions
};

// The text a match runs over.
struct text_bytes {
    const unsigned char* data;
    size_t size;
};

// ---------------------------------------------------------------------------------
// Pike VM: runs the forward program over [start, end) only, threads kept in priority
// order (earlier alternative first, repetitions greedy); the first thread that reaches
// MATCH at `end` gives the subexpressions.

class pike_vm {
public:
    void init(const program_code* program, const std::vector<byte_set>* sets, bool newline, int groups) {
        program_ = program;
        sets_ = sets;
        newline_ = newline;
        groups_ = groups;
        visited_.assign(program->code.size(), 0);
        // Every position is entered at most once per step and pushes at most two
        // entries, so the walk never needs more than this.
        stack_.resize(2 * program->code.size() + 2);
    }

    // Fills match[1 .. nmatch-1]; returns false if no thread reached the end (which the
    // DFAs rule out).
    bool run(text_bytes text, size_t start, size_t end, int eflags, size_t nmatch, ere_span* match) {
        text_ = text.data;
        n_ = text.size;
        eflags_ = eflags;
        tracked_ = static_cast<int>(std::min<size_t>(nmatch, static_cast<size_t>(groups_) + 1));
        width_ = 2 * tracked_;
        // A list holds each position at most once.
        current_.reserve(program_->code.size(), width_);
        next_.reserve(program_->code.size(), width_);
        current_.clear();
        next_.clear();
        work_.assign(width_, -1);
        new_step();
        add(current_, program_->anchored_start, start);
        for (size_t i = start; i < end; ++i) {
            next_.clear();
            new_step();
            unsigned char c = text.data[i];
            for (size_t t = 0; t < current_.count; ++t) {
                const instruction& ins = program_->code[current_.pcs[t]];
                if (ins.op != OP_SET || !(*sets_)[ins.x].has(c)) continue;
                std::copy_n(current_.data.begin() + t * width_, width_, work_.begin());
                add(next_, current_.pcs[t] + 1, i + 1);
            }
            std::swap(current_, next_);
            if (current_.count == 0) return false;
        }
        for (size_t t = 0; t < current_.count; ++t) {
            if (program_->code[current_.pcs[t]].op != OP_MATCH) continue;
            const int* d = &current_.data[t * width_];
            for (int g = 1; g < tracked_; ++g) {
                if (d[2 * g] >= 0 && d[2 * g + 1] >= 0) {
                    match[g].start = d[2 * g];
                    match[g].end = d[2 * g + 1];
                }
            }
            return true;
        }
        return false;
    }

private:
    struct stack_entry {
        int pc;
        int restore_slot;  // >= 0: put restore_value back into this register
        int restore_value;
    };

    // Threads in priority order: their positions and their capture slots, `width`
    // registers each. Sized once, so adding a thread allocates nothing.
    struct thread_list {
        std::vector<int> pcs;
        std::vector<int> data;
        size_t count = 0;
        void reserve(size_t threads, int width) {
            if (pcs.size() < threads) pcs.resize(threads);
            if (data.size() < threads * static_cast<size_t>(width)) data.resize(threads * width);
        }
        void clear() { count = 0; }
    };

    void new_step() {
        ++stamp_;
        if (stamp_ == 0) {
            std::fill(visited_.begin(), visited_.end(), 0);
            stamp_ = 1;
        }
    }

    bool behind_at(size_t pos) const {
        if (pos == 0) return !(eflags_ & ERE_NOTBOL);
        return newline_ && text_[pos - 1] == '\n';
    }
    bool ahead_at(size_t pos) const {
        if (pos == n_) return !(eflags_ & ERE_NOTEOL);
        return newline_ && text_[pos] == '\n';
    }
    bool word_anchor_at(int kind, size_t pos) const {
        bool before = pos > 0 && is_word_byte(text_[pos - 1]);
        bool after = pos < n_ && is_word_byte(text_[pos]);
        return word_anchor_holds(kind, before, after);
    }

    // Depth-first over the empty moves from pc with the capture slots in work_; entries
    // with restore >= 0 put a slot back when the walk returns past them.
    void add(thread_list& list, int pc0, size_t pos) {
        using entry = stack_entry;
        entry* stack = stack_.data();
        size_t top = 0;
        stack[top++] = entry{pc0, -1, 0};
        const int p = static_cast<int>(pos);
        while (top > 0) {
            entry e = stack[--top];
            if (e.restore_slot >= 0) {
                work_[e.restore_slot] = e.restore_value;
                continue;
            }
            int pc = e.pc;
            if (visited_[pc] == stamp_) continue;
            visited_[pc] = stamp_;
            const instruction& ins = program_->code[pc];
            switch (ins.op) {
            case OP_SET:
            case OP_MATCH:
                list.pcs[list.count] = pc;
                std::copy_n(work_.begin(), width_, list.data.begin() + list.count * width_);
                ++list.count;
                break;
            case OP_SPLIT:
                stack[top++] = entry{ins.y, -1, 0};
                stack[top++] = entry{ins.x, -1, 0};
                break;
            case OP_JMP:
                stack[top++] = entry{ins.x, -1, 0};
                break;
            case OP_SAVE:
                if (ins.x < 2 * tracked_) {
                    stack[top++] = entry{-1, ins.x, work_[ins.x]};
                    work_[ins.x] = p;
                }
                stack[top++] = entry{pc + 1, -1, 0};
                break;
            case OP_BEHIND:
                if (behind_at(pos)) stack[top++] = entry{pc + 1, -1, 0};
                break;
            case OP_AHEAD:
                if (ahead_at(pos)) stack[top++] = entry{pc + 1, -1, 0};
                break;
            case OP_WORD:
                if (word_anchor_at(ins.x, pos)) stack[top++] = entry{pc + 1, -1, 0};
                break;
            }
        }
    }

    const program_code* program_ = nullptr;
    const std::vector<byte_set>* sets_ = nullptr;
    bool newline_ = false;
    int groups_ = 0;
    const unsigned char* text_ = nullptr;
    size_t n_ = 0;
    int eflags_ = 0;
    int tracked_ = 0;
    int width_ = 0;
    thread_list current_;
    thread_list next_;
    std::vector<int> work_;
    std::vector<uint32_t> visited_;
    uint32_t stamp_ = 0;
    std::vector<stack_entry> stack_;
};

}  // namespace

struct ere_program {
    int cflags = 0;
    syntax_tree tree;
    // Every match contains `required` (in lower case under ERE_ICASE): a text without
    // it is no match, found by memmem before any automaton runs. When `exact`, the
    // pattern matches that literal and nothing else, and the search alone answers.
    std::string required;
    bool exact = false;
    // Every match starts with `required`.
    bool required_starts = false;
    // The length of every match when they are all as long, else -1.
    ptrdiff_t fixed_length = -1;
    program_code forward;
    program_code reverse;
    lazy_dfa forward_dfa;
    lazy_dfa reverse_dfa;
    pike_vm pike;
};

void ere_program_deleter::operator()(ere_program* program) const noexcept {
    std::default_delete<ere_program>()(program);
}

ere_regex::ere_regex() = default;
ere_regex::~ere_regex() = default;
ere_regex::ere_regex(ere_regex&&) noexcept = default;
ere_regex& ere_regex::operator=(ere_regex&&) noexcept = default;

void ere_regex::reset() { program_.reset(); }

size_t ere_regex::subexpression_count() const {
    return program_ ? static_cast<size_t>(program_->tree.groups) : 0;
}

int ere_regex::compile(std::string_view pattern, int cflags) {
    program_.reset();
    // Only the extended syntax is implemented.
    if (!(cflags & ERE_EXTENDED)) return ERE_BADPAT;
    if (pattern.size() > ERE_MAX_PATTERN) return ERE_ESIZE;
    std::unique_ptr<ere_program, ere_program_deleter> p(std::make_unique<ere_program>().release());
    p->cflags = cflags;
    parser ps(pattern, cflags, p->tree);
    int rc = ps.parse();
    if (rc != ERE_OK) return rc;
    if (tree_depth(p->tree) > MAX_TREE_DEPTH) return ERE_ESPACE;
    // Like glibc when its expanded program does not fit in memory; our bound is far
    // lower, since the time to match grows with the program.
    size_t limit = ere_program_limit(pattern.size());
    if (expanded_size(p->tree, p->tree.root, limit) + 4 > limit) return ERE_ESPACE;
    byte_set full;
    full.invert();
    p->tree.sets.push_back(full);
    int full_set = static_cast<int>(p->tree.sets.size() - 1);
    if (!compiler(p->tree, false, p->forward, limit).compile(full_set)) return ERE_ESPACE;
    if (!compiler(p->tree, true, p->reverse, limit).compile(full_set)) return ERE_ESPACE;
    bool newline = (cflags & ERE_NEWLINE) != 0;
    p->forward_dfa.init(&p->forward, &p->tree.sets, newline);
    p->reverse_dfa.init(&p->reverse, &p->tree.sets, newline);
    p->pike.init(&p->forward, &p->tree.sets, newline, p->tree.groups);
    literal_info literals = literals_of(p->tree, p->tree.root, (cflags & ERE_ICASE) != 0);
    p->exact = literals.exact && !literals.text.empty();
    p->fixed_length = fixed_match_length(p->tree, p->tree.root);
    p->required = p->exact ? literals.text : literals.must;
    p->required_starts = !p->exact && !p->required.empty() && literals.prefix == literals.must;
    program_ = std::move(p);
    return ERE_OK;
}

int ere_regex::exec(std::string_view text, size_t nmatch, ere_span* match, int eflags) {
    if (!program_) return ERE_BADPAT;
    ere_program& p = *program_;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    bool bol = !(eflags & ERE_NOTBOL);
    bool eol = !(eflags & ERE_NOTEOL);
    bool newline = (p.cflags & ERE_NEWLINE) != 0;

    bool positions_wanted = !(p.cflags & ERE_NOSUB) && nmatch > 0 && match != nullptr;
    size_t scan_from = 0;
    if (!p.required.empty()) {
        size_t at = find_literal(t, n, 0, p.required, (p.cflags & ERE_ICASE) != 0);
        if (at >= n) return ERE_NOMATCH;
        // Every match starts with the literal: none starts before its first one.
        if (p.required_starts) scan_from = at;
        if (p.exact) {
            // The first occurrence is the leftmost match, and every match is as long.
            if (!positions_wanted) return ERE_OK;
            for (size_t i = 0; i < nmatch; ++i) match[i] = ere_span{};
            auto start = static_cast<ptrdiff_t>(at);
            match[0] = ere_span{start, start + static_cast<ptrdiff_t>(p.required.size())};
            if (nmatch > 1 && p.tree.groups > 0) {
                p.pike.run({t, n}, at, at + p.required.size(), eflags, nmatch, match);
            }
            return ERE_OK;
        }
    }
    ptrdiff_t first_end = p.forward_dfa.first_match_end(t, n, scan_from, bol, eol);
    if (first_end < 0) return ERE_NOMATCH;
    if (!positions_wanted) return ERE_OK;

    if (p.fixed_length >= 0) {
        // Every match is as long, so the one that ends first starts leftmost.
        for (size_t i = 0; i < nmatch; ++i) match[i] = ere_span{};
        match[0] = ere_span{first_end - p.fixed_length, first_end};
        if (nmatch > 1 && p.tree.groups > 0) {
            p.pike.run({t, n}, static_cast<size_t>(match[0].start), static_cast<size_t>(first_end), eflags, nmatch,
                       match);
        }
        return ERE_OK;
    }
    ptrdiff_t start = p.reverse_dfa.leftmost_match_start(t, n, bol, eol);
    ptrdiff_t end = -1;
    if (start >= 0) {
        auto s = static_cast<size_t>(start);
        bool behind = s == 0 ? bol : (newline && t[s - 1] == '\n');
        end = p.forward_dfa.longest_match_end(t, n, s, behind, eol);
    }
    if (start < 0 || end < start) {
        // The three scans disagree only if the engine is wrong; report the one
        // position we are sure of rather than nothing.
        start = end = first_end;
    }
    for (size_t i = 0; i < nmatch; ++i) match[i] = ere_span{};
    match[0] = ere_span{start, end};
    if (nmatch > 1 && p.tree.groups > 0) {
        p.pike.run({t, n}, static_cast<size_t>(start), static_cast<size_t>(end), eflags, nmatch, match);
    }
    return ERE_OK;
}

ptrdiff_t ere_regex::lines_first_match_end(std::string_view text) {
    if (!program_ || !(program_->cflags & ERE_NEWLINE)) return 0;
    ere_program& p = *program_;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    if (p.required.empty()) return p.forward_dfa.first_match_end(t, n, 0, true, true);
    // A match within a line holds an occurrence of the literal in that line: only
    // the lines of occurrences are scanned, each alone, up to the first that matches.
    for (size_t from = 0;;) {
        size_t at = find_literal(t, n, from, p.required, (p.cflags & ERE_ICASE) != 0);
        if (at >= n) return -1;
        // The first occurrence ends the first match of a literal.
        if (p.exact) return static_cast<ptrdiff_t>(at + p.required.size());
        const void* before = memrchr_portable(t + from, '\n', at - from);
        size_t line = before == nullptr ? from : static_cast<size_t>(static_cast<const unsigned char*>(before) - t) + 1;
        const void* after = std::memchr(t + at, '\n', n - at);
        size_t line_end = after == nullptr ? n : static_cast<size_t>(static_cast<const unsigned char*>(after) - t);
        ptrdiff_t end = p.forward_dfa.first_match_end(t, line_end, p.required_starts ? at : line, true, true);
        if (end >= 0) return end;
        from = std::max(line_end, at + 1);
    }
}

ere_cache_figures ere_regex::cache_figures() const {
    ere_cache_figures total;
    if (!program_) return total;
    for (const lazy_dfa* dfa : {&program_->forward_dfa, &program_->reverse_dfa}) {
        ere_cache_figures f = dfa->figures();
        total.states += f.states;
        total.states_built += f.states_built;
        total.bytes += f.bytes;
    }
    return total;
}

size_t ere_set_wide_threshold(size_t instructions) { return wide_program.exchange(instructions); }

bool ere_allow_literal_blocks_32(bool allowed) { return blocks_32_allowed.exchange(allowed); }

size_t ere_program_limit(size_t pattern_bytes) { return ERE_MAX_REPEAT_GROWTH + 2 * pattern_bytes + 8; }

const char* ere_error_text(int code) {
    switch (code) {
    case ERE_OK: return "Success";
    case ERE_NOMATCH: return "No match";
    case ERE_BADPAT: return "Invalid regular expression";
    case ERE_ECOLLATE: return "Invalid collation character";
    case ERE_ECTYPE: return "Invalid character class name";
    case ERE_EESCAPE: return "Trailing backslash";
    case ERE_ESUBREG: return "Invalid back reference";
    case ERE_EBRACK: return "Unmatched [, [^, [:, [., or [=";
    case ERE_EPAREN: return "Unmatched ( or \\(";
    case ERE_EBRACE: return "Unmatched \\{";
    case ERE_BADBR: return "Invalid content of \\{\\}";
    case ERE_ERANGE: return "Invalid range end";
    case ERE_ESPACE: return "Memory exhausted";
    case ERE_BADRPT: return "Invalid preceding regular expression";
    case ERE_EEND: return "Premature end of regular expression";
    case ERE_ESIZE: return "Regular expression too big";
    case ERE_ERPAREN: return "Unmatched ) or \\)";
    default: return "Unknown error";
    }
}
