// Digest speed of the file items: vfs.file.md5sum and vfs.file.cksum through
// process_item on one file (1 GiB by default) already in the page cache, against
// coreutils' md5sum and cksum on the same file in the same run. Each figure is
// the best of three passes. A benchmark, not a test: it never fails.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "kvrsysinfo/item_settings.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void write_file(const std::string& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (uint64_t done = 0; done < size; done += block.size() * 8) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<uint64_t>(size - done, block.size() * 8)));
    }
}

// Best of three: seconds, and the value seen.
double best_item(const std::string& key, std::string* value) {
    double best = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        item_result result;
        double start = now();
        int rc = process_item(key.c_str(), 0, result);
        double took = now() - start;
        const std::string* text = rc == SUCCEED ? get_result_text(result) : get_result_message(result);
        *value = text != nullptr ? *text : "?";
        best = std::min(best, took);
    }
    return best;
}

double best_tool(const std::string& command, std::string* value) {
    double best = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        double start = now();
        FILE* p = popen(command.c_str(), "r");
        if (p == nullptr) return 0;
        char line[256] = "";
        if (std::fgets(line, sizeof(line), p) == nullptr) line[0] = '\0';
        pclose(p);
        best = std::min(best, now() - start);
        *value = std::string(line).substr(0, std::string(line).find(' '));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    std::filesystem::path dir = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
    std::string path = (dir / ("kvr_bench_files_" + std::to_string(getpid()) + ".bin")).string();
    uint64_t size = mib << 20;
    write_file(path, size);

    item_settings settings = get_item_settings();
    settings.timeout = 3600;
    set_item_settings(settings);
    std::string error;
    if (register_builtin_metrics(&error) != 0) {
        std::printf("cannot register the items: %s\n", error.c_str());
        return 0;
    }
    std::string ignored;
    best_tool("cat '" + path + "' > /dev/null", &ignored);  // into the page cache

    std::string md5_value, md5_tool, ck_value, ck_tool;
    double md5_item = best_item("vfs.file.md5sum[\"" + path + "\"]", &md5_value);
    double md5_base = best_tool("md5sum '" + path + "'", &md5_tool);
    double ck_item = best_item("vfs.file.cksum[\"" + path + "\"]", &ck_value);
    double ck_base = best_tool("cksum '" + path + "'", &ck_tool);
    std::filesystem::remove(path);
    release_metrics();

    double mb = static_cast<double>(size) / 1e6;
    std::printf("file: %llu MiB in the page cache, best of 3\n", static_cast<unsigned long long>(mib));
    std::printf("%-18s %8.0f MB/s   %-18s %8.0f MB/s   ratio %.2f  %s\n", "vfs.file.md5sum", mb / md5_item, "md5sum",
                mb / md5_base, md5_base / md5_item, md5_value == md5_tool ? "same digest" : "DIGESTS DIFFER");
    std::printf("%-18s %8.0f MB/s   %-18s %8.0f MB/s   ratio %.2f  %s\n", "vfs.file.cksum", mb / ck_item, "cksum",
                mb / ck_base, ck_base / ck_item, ck_value == ck_tool ? "same checksum" : "CHECKSUMS DIFFER");
    return 0;
}
