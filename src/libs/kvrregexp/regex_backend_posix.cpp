// The seam over the C library's regcomp/regexec (glibc on Linux).
#include "kvrregexp/regex_engine.h"

#include <vector>

struct regex_backend {
    regex_t re{};
    int cflags = 0;
    bool compiled = false;
    ~regex_backend() {
        if (compiled) regfree(&re);
    }
};

void regex_backend_deleter::operator()(regex_backend* backend) const noexcept {
    std::default_delete<regex_backend>()(backend);
}

int kvr_regcomp(kvr_regex_t* re, const char* pattern, int cflags) {
    kvr_regfree(re);
    if (pattern == nullptr) return REG_BADPAT;
    auto backend = std::make_unique<regex_backend>();
    int rc = regcomp(&backend->re, pattern, cflags);
    if (rc != 0) return rc;  // a failed regcomp has already freed what it built
    backend->compiled = true;
    backend->cflags = cflags;
    re->re_nsub = backend->re.re_nsub;
    re->backend.reset(backend.release());
    return 0;
}

int kvr_regexec(kvr_regex_t* re, const char* text, size_t nmatch, kvr_regmatch_t* pmatch, int eflags) {
    if (re == nullptr || !re->backend || text == nullptr) return REG_NOMATCH;
    regmatch_t small[KVR_REGEX_MAX_MATCHES];
    std::vector<regmatch_t> large;
    regmatch_t* slots = small;
    if (pmatch == nullptr) nmatch = 0;
    if (nmatch > KVR_REGEX_MAX_MATCHES) {
        large.resize(nmatch);
        slots = large.data();
    }
    int rc = regexec(&re->backend->re, text, nmatch, nmatch > 0 ? slots : nullptr, eflags);
    if (rc == 0 && !(re->backend->cflags & REG_NOSUB)) {
        for (size_t i = 0; i < nmatch; ++i) {
            pmatch[i].rm_so = slots[i].rm_so;
            pmatch[i].rm_eo = slots[i].rm_eo;
        }
    }
    return rc;
}

void kvr_regfree(kvr_regex_t* re) {
    if (re == nullptr) return;
    re->backend.reset();
    re->re_nsub = 0;
}

std::string kvr_regerror(int code, const kvr_regex_t* re) {
    char text[256];
    regerror(code, re != nullptr && re->backend ? &re->backend->re : nullptr, text, sizeof(text));
    return text;
}
