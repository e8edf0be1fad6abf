// An invented file tree behind the parser's file-system calls, so that the
// Include rules of both path styles can be checked on every target.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvrconf/cfg_parts.h"

class fake_files final : public cfg_file_system {
public:
    explicit fake_files(cfg_path_style style) : style_(style) {}

    fake_files& file(const std::string& path, const std::string& contents) {
        files_[path] = contents;
        return *this;
    }
    // A directory whose listing gives these file names in this order.
    fake_files& directory(const std::string& path, std::vector<std::string> names) {
        directories_[path] = std::move(names);
        return *this;
    }
    fake_files& unlistable(const std::string& path) {
        unlistable_.insert(path);
        return *this;
    }
    // Every path read, in order.
    const std::vector<std::string>& reads() const { return reads_; }

    cfg_path_style style() const override { return style_; }

    int read_file(const std::string& path, std::string* contents, std::string* reason) const override {
        reads_.push_back(path);
        auto it = files_.find(path);
        if (it == files_.end()) {
            *reason = "[2] No such file or directory";
            return -1;
        }
        *contents = it->second;
        return 0;
    }

    int path_status(const std::string& path, bool* is_directory, std::string* reason) const override {
        if (directories_.count(path) != 0 || unlistable_.count(path) != 0) {
            *is_directory = true;
            return 0;
        }
        if (files_.count(path) != 0) {
            *is_directory = false;
            return 0;
        }
        *reason = "[2] No such file or directory";
        return -1;
    }

    int list_files(const std::string& path, std::vector<std::string>* names, std::string* reason) const override {
        if (unlistable_.count(path) != 0) {
            *reason = "[13] Permission denied";
            return -1;
        }
        auto it = directories_.find(path);
        if (it == directories_.end()) {
            *reason = "[20] Not a directory";
            return -1;
        }
        *names = it->second;
        return 0;
    }

private:
    cfg_path_style style_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::vector<std::string>> directories_;
    std::set<std::string> unlistable_;
    mutable std::vector<std::string> reads_;
};
