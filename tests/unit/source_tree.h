// Where a test finds a file of the source tree: under the tree it was built
// from, or under the copy that KVR_TEST_SOURCE_DIR names (the Windows test
// bundle carries one beside the test programs).
#pragma once

#include <cstdlib>
#include <string>

inline std::string source_tree_file(const char* built_from, const char* relative) {
    const char* copy = std::getenv("KVR_TEST_SOURCE_DIR");
    return std::string(copy != nullptr && *copy != '\0' ? copy : built_from) + "/" + relative;
}
