// The seam over our own engine, on every target, so that both give the same answers
// (the Windows C library has no POSIX regex at all).
#include "kvrregexp/regex_engine.h"

#include <cstring>
#include <vector>

struct regex_backend {
    ere_regex re;
    int cflags = 0;
};

void regex_backend_deleter::operator()(regex_backend* backend) const noexcept {
    std::default_delete<regex_backend>()(backend);
}

int kvr_regcomp(kvr_regex_t* re, const char* pattern, int cflags) {
    kvr_regfree(re);
    if (pattern == nullptr) return ERE_BADPAT;
    auto backend = std::make_unique<regex_backend>();
    int rc = backend->re.compile(pattern, cflags);
    if (rc != ERE_OK) return rc;
    backend->cflags = cflags;
    re->re_nsub = backend->re.subexpression_count();
    re->backend.reset(backend.release());
    return 0;
}

int kvr_regexec(kvr_regex_t* re, const char* text, size_t nmatch, kvr_regmatch_t* pmatch, int eflags) {
    if (re == nullptr || !re->backend || text == nullptr) return REG_NOMATCH;
    if (pmatch == nullptr) nmatch = 0;
    std::string_view subject(text, std::strlen(text));
    if (nmatch == 0) return re->backend->re.exec(subject, 0, nullptr, eflags);
    ere_span small[KVR_REGEX_MAX_MATCHES];
    std::vector<ere_span> large;
    ere_span* spans = small;
    if (nmatch > KVR_REGEX_MAX_MATCHES) {
        large.resize(nmatch);
        spans = large.data();
    }
    int rc = re->backend->re.exec(subject, nmatch, spans, eflags);
    if (rc == ERE_OK) {
        // Like regexec, REG_NOSUB leaves the caller's slots alone.
        bool stored = !(re->backend->cflags & REG_NOSUB);
        for (size_t i = 0; stored && i < nmatch; ++i) {
            pmatch[i].rm_so = spans[i].start;
            pmatch[i].rm_eo = spans[i].end;
        }
    }
    return rc;
}

void kvr_regfree(kvr_regex_t* re) {
    if (re == nullptr) return;
    re->backend.reset();
    re->re_nsub = 0;
}

ptrdiff_t kvr_regex_lines_first_end(kvr_regex_t* re, const char* text, size_t length) {
    if (re == nullptr || !re->backend || text == nullptr) return 0;
    return re->backend->re.lines_first_match_end(std::string_view(text, length));
}

std::string kvr_regerror(int code, const kvr_regex_t*) { return ere_error_text(code); }
