// The optional Windows functions: each slot comes from its own module and
// name, modules that are not loaded stay unloaded, and misses are logged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kvrlog/log.h"
#include "threads/optional_functions.h"

namespace {

void* address_of(const wchar_t* module_name, const char* name) {
    HMODULE module = GetModuleHandleW(module_name);
    return module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

template <typename function>
void* as_pointer(function slot) {
    return reinterpret_cast<void*>(slot);
}

class OptionalFunctions : public testing::Test {
protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() / "kvr_optional_functions.log").string();
        std::filesystem::remove(path_);
        log_open(LOG_TYPE_FILE, LOG_LEVEL_DEBUG, path_.c_str(), 1, nullptr);
    }
    void TearDown() override {
        log_close(nullptr);
        log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_WARNING, nullptr, 1, nullptr);
        std::filesystem::remove(path_);
    }
    std::string log_text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string result = text.str();
        std::erase(result, '\r');  // the run time writes text mode
        return result;
    }
    std::string path_;
};

// The agent imports nothing from PSAPI.DLL, so the memory cache figure must
// come from KERNEL32's own export, and PSAPI.DLL is neither loaded nor needed.
TEST_F(OptionalFunctions, PerformanceInfoComesFromKernel32WithoutLoadingPsapi) {
    if (GetModuleHandleW(L"PSAPI.DLL") != nullptr) GTEST_SKIP() << "PSAPI.DLL is loaded by this test program";
    resolve_optional_functions();
    EXPECT_EQ(as_pointer(optional_system_functions().get_performance_info),
              address_of(L"KERNEL32.DLL", "K32GetPerformanceInfo"));
    EXPECT_NE(as_pointer(optional_system_functions().get_performance_info), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"PSAPI.DLL"), nullptr);
    EXPECT_EQ(log_text().find("PSAPI.DLL"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("GetPerformanceInfo"), std::string::npos) << log_text();
    PERFORMANCE_INFORMATION info{};
    ASSERT_NE(optional_system_functions().get_performance_info(&info, sizeof info), 0);
    EXPECT_GT(info.PhysicalTotal, 0u);
}

TEST_F(OptionalFunctions, EverySlotHoldsItsOwnFunction) {
    ASSERT_NE(LoadLibraryW(L"user32.dll"), nullptr);
    ASSERT_NE(LoadLibraryW(L"psapi.dll"), nullptr);
    resolve_optional_functions();
    const optional_functions& slots = optional_system_functions();
    struct {
        void* slot;
        const wchar_t* module;
        const char* name;
    } cases[] = {
        {as_pointer(slots.get_gui_resources), L"USER32.DLL", "GetGuiResources"},
        {as_pointer(slots.get_process_io_counters), L"KERNEL32.DLL", "GetProcessIoCounters"},
        {as_pointer(slots.global_memory_status_ex), L"KERNEL32.DLL", "GlobalMemoryStatusEx"},
        {as_pointer(slots.get_file_information_by_handle_ex), L"KERNEL32.DLL", "GetFileInformationByHandleEx"},
        {as_pointer(slots.get_performance_info), L"KERNEL32.DLL", "K32GetPerformanceInfo"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(c.slot, nullptr) << c.name;
        EXPECT_EQ(c.slot, address_of(c.module, c.name)) << c.name;
    }
    // The slot works: the memory status of this machine has a total.
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    ASSERT_NE(slots.global_memory_status_ex(&status), 0);
    EXPECT_GT(status.ullTotalPhys, 0u);
    EXPECT_EQ(log_text().find("unable to"), std::string::npos) << log_text();
}

TEST_F(OptionalFunctions, MissingSymbolIsLoggedAndNull) {
    EXPECT_EQ(resolve_optional_symbol(GetModuleHandleW(L"KERNEL32.DLL"), "NoSuchFunctionInKernel32"), nullptr);
    EXPECT_NE(log_text().find(" unable to resolve symbol 'NoSuchFunctionInKernel32'\n"), std::string::npos)
        << log_text();
}

}  // namespace
