// The Windows counter source: the performance data helper (pdh.dll) itself,
// with the texts converted to UTF-16 at each call.
#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

#include <vector>

#include "kvrbase/wide.h"
#include "kvrcounters/perfmon.h"
#include "kvrlog/log.h"
#include "threads/threads.h"

namespace {

constexpr DWORD name_buffer_chars = 1024;

PDH_RAW_COUNTER to_pdh(const perf_raw_counter& raw) {
    PDH_RAW_COUNTER pdh{};
    pdh.CStatus = raw.status;
    pdh.TimeStamp.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(raw.timestamp) & 0xFFFFFFFFu);
    pdh.TimeStamp.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(raw.timestamp) >> 32);
    pdh.FirstValue = raw.first_value;
    pdh.SecondValue = raw.second_value;
    pdh.MultiCount = raw.multi_count;
    return pdh;
}

perf_raw_counter from_pdh(const PDH_RAW_COUNTER& pdh) {
    perf_raw_counter raw;
    raw.status = pdh.CStatus;
    raw.timestamp = static_cast<int64_t>((static_cast<uint64_t>(pdh.TimeStamp.dwHighDateTime) << 32) |
                                         pdh.TimeStamp.dwLowDateTime);
    raw.first_value = pdh.FirstValue;
    raw.second_value = pdh.SecondValue;
    raw.multi_count = pdh.MultiCount;
    return raw;
}

// Null for an absent part, as PDH wants it.
wchar_t* part(std::wstring& text) { return text.empty() ? nullptr : text.data(); }

std::string narrow(const wchar_t* text) { return text ? wide_to_utf8(text) : std::string(); }

// Wine's PdhCalculateCounterFromRawValue reads the previous sample even when
// none is given; there it gets the newest one in its place, which its
// instantaneous counters ignore.
bool running_under_wine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

class win32_perf_source final : public perf_counter_source {
public:
    perf_status open_query(perf_query* query) override {
        PDH_HQUERY handle = nullptr;
        PDH_STATUS status = PdhOpenQueryW(nullptr, 0, &handle);
        if (status == ERROR_SUCCESS) *query = handle;
        return static_cast<perf_status>(status);
    }

    void close_query(perf_query query) override { PdhCloseQuery(static_cast<PDH_HQUERY>(query)); }

    perf_status add_counter(perf_query query, const std::string& path, perf_counter_handle* counter) override {
        PDH_HCOUNTER handle = nullptr;
        PDH_STATUS status = PdhAddCounterW(static_cast<PDH_HQUERY>(query), utf8_to_wide(path).c_str(), 0, &handle);
        if (status == ERROR_SUCCESS) *counter = handle;
        return static_cast<perf_status>(status);
    }

    perf_status validate_path(const std::string& path) override {
        return static_cast<perf_status>(PdhValidatePathW(utf8_to_wide(path).c_str()));
    }

    perf_status remove_counter(perf_counter_handle counter) override {
        return static_cast<perf_status>(PdhRemoveCounter(static_cast<PDH_HCOUNTER>(counter)));
    }

    perf_status collect_query(perf_query query) override {
        return static_cast<perf_status>(PdhCollectQueryData(static_cast<PDH_HQUERY>(query)));
    }

    perf_status get_raw_value(perf_counter_handle counter, perf_raw_counter* raw) override {
        PDH_RAW_COUNTER pdh{};
        PDH_STATUS status = PdhGetRawCounterValue(static_cast<PDH_HCOUNTER>(counter), nullptr, &pdh);
        *raw = from_pdh(pdh);
        return static_cast<perf_status>(status);
    }

    perf_status calculate(perf_counter_handle counter, const perf_raw_counter* newest,
                          const perf_raw_counter* previous, perf_formatted_value* value) override {
        PDH_RAW_COUNTER first = to_pdh(*newest);
        PDH_RAW_COUNTER second{};
        PDH_RAW_COUNTER* second_arg = nullptr;
        if (previous) {
            second = to_pdh(*previous);
            second_arg = &second;
        } else if (running_under_wine()) {
            second = first;
            second_arg = &second;
        }
        PDH_FMT_COUNTERVALUE formatted{};
        PDH_STATUS status = PdhCalculateCounterFromRawValue(static_cast<PDH_HCOUNTER>(counter), PERF_VALUE_FORMAT,
                                                            &first, second_arg, &formatted);
        value->status = formatted.CStatus;
        value->value = formatted.doubleValue;
        return static_cast<perf_status>(status);
    }

    perf_status make_path(const counter_path_elements& elements, std::string* path) override {
        // Wine's PdhMakeCounterPathW writes "#index" for every index, -1
        // ("no index") included, so Wine gets the project's own path maker.
        if (running_under_wine()) return make_counter_path_text(elements, path, true);
        std::wstring machine = utf8_to_wide(elements.machine), object = utf8_to_wide(elements.object),
                     instance = utf8_to_wide(elements.instance), parent = utf8_to_wide(elements.parent),
                     counter_name = utf8_to_wide(elements.counter);
        PDH_COUNTER_PATH_ELEMENTS_W pdh{};
        pdh.szMachineName = part(machine);
        pdh.szObjectName = part(object);
        pdh.szInstanceName = part(instance);
        pdh.szParentInstance = part(parent);
        pdh.dwInstanceIndex = static_cast<DWORD>(elements.instance_index);
        pdh.szCounterName = part(counter_name);
        std::vector<wchar_t> buffer(PERF_MAX_COUNTER_PATH);
        DWORD size = static_cast<DWORD>(buffer.size());
        PDH_STATUS status = PdhMakeCounterPathW(&pdh, buffer.data(), &size, 0);
        if (status != ERROR_SUCCESS) return static_cast<perf_status>(status);
        char utf8[PERF_MAX_COUNTER_PATH];
        wide_to_utf8_buffer(buffer.data(), utf8, sizeof utf8);
        *path = utf8;
        return 0;
    }

    perf_status parse_path(const std::string& path, counter_path_elements* elements) override {
        // Wine's pdh.dll has no PdhParseCounterPathW (calling it aborts the
        // process): there paths are split by the same rules in the project's
        // own grammar.
        if (running_under_wine()) return parse_counter_path_text(path, elements, true);
        std::wstring wide = utf8_to_wide(path);
        DWORD size = 0;
        PDH_STATUS status = PdhParseCounterPathW(wide.c_str(), nullptr, &size, 0);
        if (status != ERROR_SUCCESS && status != static_cast<PDH_STATUS>(PDH_MORE_DATA)) {
            log_write(LOG_LEVEL_ERR, "cannot get required buffer size for counter path '%s': %s", path.c_str(),
                      module_error_text(status, "PDH.DLL"));
            return PERF_STATUS_LOGGED;
        }
        // The structure and the texts it points to share one allocation.
        std::vector<unsigned char> buffer(size < sizeof(PDH_COUNTER_PATH_ELEMENTS_W) ? sizeof(PDH_COUNTER_PATH_ELEMENTS_W)
                                                                                     : size);
        auto* pdh = reinterpret_cast<PDH_COUNTER_PATH_ELEMENTS_W*>(buffer.data());
        size = static_cast<DWORD>(buffer.size());
        status = PdhParseCounterPathW(wide.c_str(), pdh, &size, 0);
        if (status != ERROR_SUCCESS) return static_cast<perf_status>(status);
        elements->machine = narrow(pdh->szMachineName);
        elements->object = narrow(pdh->szObjectName);
        elements->instance = narrow(pdh->szInstanceName);
        elements->parent = narrow(pdh->szParentInstance);
        elements->instance_index = static_cast<int32_t>(pdh->dwInstanceIndex);
        elements->counter = narrow(pdh->szCounterName);
        return 0;
    }

    perf_status lookup_name(uint32_t index, std::string* name) override {
        std::vector<wchar_t> buffer(name_buffer_chars + 1, L'\0');
        DWORD size = name_buffer_chars;
        PDH_STATUS status = PdhLookupPerfNameByIndexW(nullptr, index, buffer.data(), &size);
        if (status != ERROR_SUCCESS) return static_cast<perf_status>(status);
        *name = wide_to_utf8(buffer.data());
        return 0;
    }

    std::string error_text(perf_status status) override { return module_error_text(status, "PDH.DLL"); }

    void wait_between_samples() override { kvr_sleep_alertable(1000); }
};

}  // namespace

perf_counter_source& platform_perf_counter_source() {
    static win32_perf_source source;
    return source;
}

int perf_processor_count() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}
