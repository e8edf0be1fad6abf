// A look at memory on its way back to the heap: while a watch is on, every
// block released through the sized operator delete (what std::vector and
// std::string use) is searched for the watched byte strings first, so a test
// can tell that a secret was wiped before its storage went.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class released_memory_watch {
public:
    // `size`: a block size whose releases are counted as well.
    explicit released_memory_watch(std::vector<std::string> secrets, size_t size = 0);
    ~released_memory_watch();
    released_memory_watch(const released_memory_watch&) = delete;
    released_memory_watch& operator=(const released_memory_watch&) = delete;

    // How many released blocks held secret i.
    int found(size_t i) const;
    // How many blocks of exactly the size given were released.
    int released_of_size() const;
};
