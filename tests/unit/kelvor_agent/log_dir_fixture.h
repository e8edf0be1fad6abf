// A directory of the test's own for the log reading tests, and the log back on
// the console after each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kvrlog/log.h"

class log_dir_fixture : public testing::Test {
protected:
    explicit log_dir_fixture(const char* prefix) : prefix_(prefix) {}
    void SetUp() override {
        std::random_device random;
        dir_ = std::filesystem::temp_directory_path() /
               (prefix_ + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(random()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        log_close(nullptr);
        log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_WARNING, nullptr, 0, nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string write(const std::string& name, const std::string& contents, bool append = false) {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << contents;
        return p;
    }

    std::filesystem::path dir_;

private:
    std::string prefix_;
};
