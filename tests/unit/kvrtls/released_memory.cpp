// The replaceable allocation functions of the test program, over malloc and
// free, with the watch of released_memory.h in the sized deletes. Nothing in
// here allocates: the watch's state is fixed before it is switched on.
#include "released_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t max_secrets = 8;

struct watch_state {
    std::vector<std::string> secrets;
    std::atomic<int> found[max_secrets];
    size_t size = 0;
    std::atomic<int> of_size{0};
};

std::atomic<watch_state*> active{nullptr};

void inspect(const void* p, size_t n) {
    watch_state* w = active.load();
    if (w == nullptr || p == nullptr) return;
    if (n == w->size) w->of_size++;
    const char* bytes = static_cast<const char*>(p);
    for (size_t i = 0; i < w->secrets.size(); i++) {
        const std::string& s = w->secrets[i];
        if (!s.empty() && std::search(bytes, bytes + n, s.begin(), s.end()) != bytes + n) w->found[i]++;
    }
}

void* allocate(size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) std::abort();
    return p;
}

}  // namespace

released_memory_watch::released_memory_watch(std::vector<std::string> secrets, size_t size) {
    if (secrets.size() > max_secrets) std::abort();
    auto* w = new watch_state;
    w->secrets = std::move(secrets);
    w->size = size;
    for (auto& f : w->found) f = 0;
    active = w;
}

released_memory_watch::~released_memory_watch() { delete active.exchange(nullptr); }

int released_memory_watch::found(size_t i) const { return i < max_secrets ? active.load()->found[i].load() : 0; }

int released_memory_watch::released_of_size() const { return active.load()->of_size.load(); }

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, size_t n) noexcept {
    inspect(p, n);
    std::free(p);
}
void operator delete[](void* p, size_t n) noexcept {
    inspect(p, n);
    std::free(p);
}
