// The Windows event log services behind the readers' interfaces: the classic
// record-number interface of advapi32, and the version-6 interface of
// wevtapi.dll, loaded at first use so the agent starts where it is missing.
#include <windows.h>
#include <winevt.h>

#include <cinttypes>
#include <map>
#include <mutex>

#include "kelvor_agent/eventlog/eventlog.h"
#include "kvrbase/error_text.h"
#include "kvrbase/wide.h"
#include "kvrbase/win32_handles.h"
#include "kvrlog/log.h"

namespace {

std::wstring services_key(const std::string& log, const std::string* source) {
    std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + utf8_to_wide(log);
    if (source != nullptr) key += L"\\" + utf8_to_wide(*source);
    return key;
}

std::string registry_text(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0)
        return "";
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
        return "";
    value.resize(wcsnlen(value.c_str(), value.size()));
    return wide_to_utf8(value);
}

std::string trimmed_utf8(const wchar_t* text) {
    std::string out = wide_to_utf8(text);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A wide string inside [begin, end), or empty when it is not terminated there.
std::wstring bounded_string(const BYTE* begin, const BYTE* end, const BYTE** after) {
    const wchar_t* p = reinterpret_cast<const wchar_t*>(begin);
    size_t limit = static_cast<size_t>(end - begin) / sizeof(wchar_t);
    size_t length = wcsnlen(p, limit);
    *after = length < limit ? begin + (length + 1) * sizeof(wchar_t) : end;
    return std::wstring(p, length);
}

class classic_source : public classic_eventlog_source {
public:
    ~classic_source() override { close(); }

    bool open(const std::string& name, uint64_t& oldest, uint64_t& count, std::string& error) override {
        HKEY key = nullptr;
        LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, services_key(name, nullptr).c_str(), 0, KEY_READ, &key);
        if (rc != ERROR_SUCCESS) {
            error = system_error_text(static_cast<unsigned long>(rc));
            return false;
        }
        RegCloseKey(key);
        log_.reset(OpenEventLogW(nullptr, utf8_to_wide(name).c_str()));
        DWORD number = 0, first = 0;
        if (!log_ || !GetNumberOfEventLogRecords(log_.get(), &number) ||
            !GetOldestEventLogRecord(log_.get(), &first)) {
            error = system_error_text(GetLastError());
            close();
            return false;
        }
        oldest = first;
        count = number;
        return true;
    }

    bool read(uint32_t record_number, classic_raw_record& record, std::string& error) override {
        buffer_.resize(std::max<size_t>(buffer_.size(), 512));
        DWORD read = 0, needed = 0;
        while (!ReadEventLogW(log_.get(), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, record_number, buffer_.data(),
                              static_cast<DWORD>(buffer_.size()), &read, &needed)) {
            DWORD code = GetLastError();
            if (code != ERROR_INSUFFICIENT_BUFFER || needed <= buffer_.size()) {
                error = system_error_text(code);
                return false;
            }
            buffer_.resize(needed);
        }
        if (read < sizeof(EVENTLOGRECORD)) {
            error = "short event log record";
            return false;
        }
        const auto* header = reinterpret_cast<const EVENTLOGRECORD*>(buffer_.data());
        const BYTE* begin = buffer_.data();
        const BYTE* end = begin + std::min<DWORD>(read, header->Length);
        record.event_type = header->EventType;
        record.time_generated = header->TimeGenerated;
        record.event_id = header->EventID;
        const BYTE* next = nullptr;
        record.source = wide_to_utf8(bounded_string(begin + sizeof(EVENTLOGRECORD), end, &next));
        record.strings.clear();
        if (header->StringOffset < static_cast<DWORD>(end - begin)) {
            const BYTE* p = begin + header->StringOffset;
            for (DWORD i = 0; i < header->NumStrings && i < EVENTLOG_MAX_INSERTS && p < end; ++i)
                record.strings.push_back(wide_to_utf8(bounded_string(p, end, &p)));
        }
        return true;
    }

    void message_files(const std::string& log, const std::string& source, std::string& event_files,
                       std::string& parameter_files) override {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, services_key(log, &source).c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return;
        unique_registry_key key_owner(key);
        event_files = registry_text(key, L"EventMessageFile");
        parameter_files = registry_text(key, L"ParameterMessageFile");
    }

    void* load_message_file(const std::string& path) override {
        std::wstring wide = utf8_to_wide(path);
        DWORD size = ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
        if (size == 0) return nullptr;
        std::wstring expanded(size, L'\0');
        if (ExpandEnvironmentStringsW(wide.c_str(), expanded.data(), size) == 0) return nullptr;
        return LoadLibraryExW(expanded.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }

    std::optional<std::string> format_message(void* file, uint32_t id,
                                              const std::vector<std::string>* strings) override {
        // Every insert a message may name gets an argument, empty past the
        // record's own strings, so a message never reads beyond the array.
        std::vector<std::wstring> wide;
        DWORD_PTR args[EVENTLOG_MAX_INSERTS];
        static const wchar_t empty[] = L"";
        if (strings != nullptr)
            for (const std::string& s : *strings) wide.push_back(utf8_to_wide(s));
        for (size_t i = 0; i < EVENTLOG_MAX_INSERTS; ++i)
            args[i] = reinterpret_cast<DWORD_PTR>(i < wide.size() ? wide[i].c_str() : empty);
        DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                      FORMAT_MESSAGE_MAX_WIDTH_MASK;
        if (strings == nullptr) flags |= FORMAT_MESSAGE_IGNORE_INSERTS;
        wchar_t* text = nullptr;
        if (FormatMessageW(flags, file, id, LANG_USER_DEFAULT, reinterpret_cast<wchar_t*>(&text), 0,
                           reinterpret_cast<va_list*>(args)) == 0 ||
            text == nullptr)
            return std::nullopt;
        std::string out = trimmed_utf8(text);
        LocalFree(text);
        return out;
    }

    void free_message_file(void* file) override { FreeLibrary(static_cast<HMODULE>(file)); }

    void close() override {
        log_.reset();
    }

private:
    unique_event_log log_;
    std::vector<BYTE> buffer_;
};

// wevtapi.dll and the functions the reader uses, resolved once.
struct wevtapi {
    decltype(&EvtOpenLog) open_log = nullptr;
    decltype(&EvtGetLogInfo) get_log_info = nullptr;
    decltype(&EvtCreateRenderContext) create_render_context = nullptr;
    decltype(&EvtQuery) query = nullptr;
    decltype(&EvtNext) next = nullptr;
    decltype(&EvtRender) render = nullptr;
    decltype(&EvtClose) close = nullptr;
    decltype(&EvtOpenPublisherMetadata) open_publisher_metadata = nullptr;
    decltype(&EvtFormatMessage) format_message = nullptr;
    bool loaded = false;
};

template <typename F>
bool resolve(HMODULE module, const char* name, F& slot) {
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (slot == nullptr) log_write(LOG_LEVEL_DEBUG, "function %s was not found in %s", name, "wevtapi.dll");
    return slot != nullptr;
}

const wevtapi& load_wevtapi() {
    static wevtapi api = [] {
        wevtapi a;
        HMODULE module = LoadLibraryW(L"wevtapi.dll");
        if (module == nullptr) {
            log_write(LOG_LEVEL_DEBUG, "function %s was not found in %s", "EvtQuery", "wevtapi.dll");
            return a;
        }
        a.loaded = resolve(module, "EvtOpenLog", a.open_log) & resolve(module, "EvtGetLogInfo", a.get_log_info) &
                   resolve(module, "EvtCreateRenderContext", a.create_render_context) &
                   resolve(module, "EvtQuery", a.query) & resolve(module, "EvtNext", a.next) &
                   resolve(module, "EvtRender", a.render) & resolve(module, "EvtClose", a.close) &
                   resolve(module, "EvtOpenPublisherMetadata", a.open_publisher_metadata) &
                   resolve(module, "EvtFormatMessage", a.format_message);
        return a;
    }();
    return api;
}

const wchar_t* const render_paths[] = {
    L"/Event/System/Provider/@Name", L"/Event/System/Provider/@EventSourceName",
    L"/Event/System/EventRecordID",  L"/Event/System/EventID",
    L"/Event/System/Level",          L"/Event/System/Keywords",
    L"/Event/System/TimeCreated/@SystemTime", L"/Event/EventData/Data",
};

std::optional<std::string> variant_text(const EVT_VARIANT& v) {
    if (v.Type != EvtVarTypeString || v.StringVal == nullptr) return std::nullopt;
    return wide_to_utf8(v.StringVal);
}

uint64_t variant_number(const EVT_VARIANT& v) {
    switch (v.Type) {
        case EvtVarTypeByte: return v.ByteVal;
        case EvtVarTypeUInt16: return v.UInt16Val;
        case EvtVarTypeUInt32: return v.UInt32Val;
        case EvtVarTypeUInt64:
        case EvtVarTypeHexInt64:
        case EvtVarTypeFileTime: return v.UInt64Val;
        case EvtVarTypeInt64: return static_cast<uint64_t>(v.Int64Val);
        default: return 0;
    }
}

// A local query answers at once; the bound keeps a worker from waiting
// without end on a log that does not, so that it still notices a stop.
constexpr DWORD next_timeout_ms = 2000;

class eventlog6_win32_source : public eventlog6_source {
public:
    explicit eventlog6_win32_source(const wevtapi& api) : api_(api) {}
    ~eventlog6_win32_source() override { close(); }

    bool open(const std::string& name, std::optional<uint64_t>& first_id, uint64_t& count) override {
        std::wstring channel = utf8_to_wide(name);
        newest_.reset();
        EVT_HANDLE log = api_.open_log(nullptr, channel.c_str(), EvtOpenChannelPath);
        if (log == nullptr) {
            log_write(LOG_LEVEL_WARNING, "cannot open eventlog '%s':%s", name.c_str(), system_error_text(GetLastError()));
            return false;
        }
        bool ok = false;
        EVT_HANDLE query = nullptr, event = nullptr;
        EVT_VARIANT info{};
        DWORD used = 0, returned = 0;
        if (!api_.get_log_info(log, EvtLogNumberOfLogRecords, sizeof(info), &info, &used)) {
            log_write(LOG_LEVEL_WARNING, "EvtGetLogInfo failed:%s", system_error_text(GetLastError()));
        } else if (count = info.UInt64Val,
                   (render_ = api_.create_render_context(8, const_cast<LPCWSTR*>(render_paths),
                                                         EvtRenderContextValues)) == nullptr) {
            log_write(LOG_LEVEL_WARNING, "EvtCreateRenderContext failed:%s", system_error_text(GetLastError()));
        } else if ((query = open_query(channel, nullptr)) == nullptr) {
        } else if (!api_.next(query, 1, &event, next_timeout_ms, 0, &returned)) {
            log_write(LOG_LEVEL_DEBUG, "first EvtNext failed:%s", system_error_text(GetLastError()));
            event = nullptr;
            ok = true;
        } else if (render(event, "EvtRender failed:%s")) {
            first_id = variant_number(values()[2]);
            newest_ = read_newest(channel);
            ok = true;
        }
        if (event != nullptr) api_.close(event);
        if (query != nullptr) api_.close(query);
        api_.close(log);
        return ok;
    }

    std::optional<uint64_t> newest_id() override { return newest_; }

    bool query(const std::string& name, uint64_t after) override {
        wchar_t text[64];
        swprintf(text, 64, L"Event/System[EventRecordID>%llu]", static_cast<unsigned long long>(after));
        after_ = after;
        query_ = open_query(utf8_to_wide(name), text);
        return query_ != nullptr;
    }

    bool next(eventlog6_raw_record& record) override {
        if (query_ == nullptr) {
            log_write(LOG_LEVEL_DEBUG, "%s() no EvtQuery handle", "read_eventlog6");
            return false;
        }
        EVT_HANDLE event = nullptr;
        DWORD returned = 0;
        if (!api_.next(query_, 1, &event, next_timeout_ms, 0, &returned)) {
            log_write(LOG_LEVEL_WARNING, "EvtNext failed: %s, lastlogsize:%" PRIu64, system_error_text(GetLastError()),
                      after_);
            return false;
        }
        bool ok = render(event, "EvtRender failed: %s");
        if (ok) {
            const EVT_VARIANT* v = values();
            record = eventlog6_raw_record{};
            record.provider = variant_text(v[0]).value_or("");
            record.event_source = variant_text(v[1]);
            record.record_id = variant_number(v[2]);
            record.event_id = static_cast<uint32_t>(variant_number(v[3]));
            record.level = static_cast<uint16_t>(variant_number(v[4]));
            record.keywords = variant_number(v[5]);
            record.system_time = variant_number(v[6]);
            if (v[7].Type == EvtVarTypeString) {
                record.data.push_back(variant_text(v[7]));
            } else if (v[7].Type == (EvtVarTypeString | EVT_VARIANT_TYPE_ARRAY) && v[7].StringArr != nullptr) {
                for (DWORD i = 0; i < v[7].Count; ++i) {
                    if (v[7].StringArr[i] != nullptr)
                        record.data.push_back(wide_to_utf8(v[7].StringArr[i]));
                    else
                        record.data.push_back(std::nullopt);
                }
            }
            record.message = format(event, record.provider);
            after_ = record.record_id;
        }
        api_.close(event);
        return ok;
    }

    void close() override {
        close_publishers();
        if (query_ != nullptr) api_.close(query_);
        if (render_ != nullptr) api_.close(render_);
        query_ = render_ = nullptr;
    }

private:
    // The newest record's number: the first record of a query that runs from
    // the end. None when it cannot be read.
    std::optional<uint64_t> read_newest(const std::wstring& channel) {
        std::optional<uint64_t> newest;
        EVT_HANDLE query = open_query(channel, nullptr, EvtQueryReverseDirection);
        if (query == nullptr) return newest;
        EVT_HANDLE event = nullptr;
        DWORD returned = 0;
        if (!api_.next(query, 1, &event, next_timeout_ms, 0, &returned))
            log_write(LOG_LEVEL_DEBUG, "last EvtNext failed:%s", system_error_text(GetLastError()));
        else if (render(event, "EvtRender failed:%s"))
            newest = variant_number(values()[2]);
        if (event != nullptr) api_.close(event);
        api_.close(query);
        return newest;
    }

    EVT_HANDLE open_query(const std::wstring& channel, const wchar_t* text, DWORD direction = 0) {
        EVT_HANDLE query = api_.query(nullptr, channel.c_str(), text, EvtQueryChannelPath | direction);
        if (query == nullptr) {
            DWORD code = GetLastError();
            log_write(LOG_LEVEL_WARNING, code == ERROR_EVT_CHANNEL_NOT_FOUND ? "EvtQuery channel missed:%s"
                                                                             : "EvtQuery failed:%s",
                      system_error_text(code));
        }
        return query;
    }

    const EVT_VARIANT* values() const { return reinterpret_cast<const EVT_VARIANT*>(buffer_.data()); }

    bool render(EVT_HANDLE event, const char* failure) {
        if (buffer_.size() < 256) buffer_.resize(256);
        DWORD used = 0, count = 0;
        while (!api_.render(render_, event, EvtRenderEventValues, static_cast<DWORD>(buffer_.size()),
                            buffer_.data(), &used, &count)) {
            DWORD code = GetLastError();
            if (code != ERROR_INSUFFICIENT_BUFFER || used <= buffer_.size()) {
                log_write(LOG_LEVEL_WARNING, failure, system_error_text(code));
                return false;
            }
            buffer_.resize(used);
        }
        if (count < 8 || used < 8 * sizeof(EVT_VARIANT)) {
            log_write(LOG_LEVEL_WARNING, failure, "too few values");
            return false;
        }
        return true;
    }

    // One publisher handle per provider for the length of a check: a check
    // of many records of one provider opens its metadata once.
    EVT_HANDLE publisher(const std::string& provider) {
        auto found = publishers_.find(provider);
        if (found != publishers_.end()) return found->second;
        EVT_HANDLE metadata = api_.open_publisher_metadata(nullptr, utf8_to_wide(provider).c_str(), nullptr, 0, 0);
        if (metadata == nullptr)
            log_write(LOG_LEVEL_DEBUG, "provider '%s' could not be opened: %s", provider.c_str(),
                      system_error_text(GetLastError()));
        publishers_.emplace(provider, metadata);  // a failure is remembered too, for this check
        return metadata;
    }

    void close_publishers() {
        for (auto& [name, metadata] : publishers_)
            if (metadata != nullptr) api_.close(metadata);
        publishers_.clear();
    }

    std::optional<std::string> format(EVT_HANDLE event, const std::string& provider) {
        EVT_HANDLE metadata = publisher(provider);
        if (metadata == nullptr) return std::nullopt;
        std::optional<std::string> message;
        DWORD needed = 0;
        api_.format_message(metadata, event, 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &needed);
        if (needed > 0) {
            std::vector<wchar_t> text(needed + 1, L'\0');
            DWORD code = ERROR_SUCCESS;
            if (!api_.format_message(metadata, event, 0, 0, nullptr, EvtFormatMessageEvent, needed, text.data(),
                                     &needed))
                code = GetLastError();
            if (code == ERROR_SUCCESS || code == ERROR_EVT_UNRESOLVED_VALUE_INSERT ||
                code == ERROR_EVT_UNRESOLVED_PARAMETER_INSERT || code == ERROR_EVT_MAX_INSERTS_REACHED) {
                text.back() = L'\0';
                message = wide_to_utf8(text.data());
            } else {
                log_write(LOG_LEVEL_DEBUG, "%s() cannot format message: %s", "read_eventlog6",
                          system_error_text(code));
            }
        } else {
            log_write(LOG_LEVEL_DEBUG, "%s() cannot format message: %s", "read_eventlog6",
                      system_error_text(GetLastError()));
        }
        return message;
    }

    const wevtapi& api_;
    EVT_HANDLE render_ = nullptr;
    EVT_HANDLE query_ = nullptr;
    std::optional<uint64_t> newest_;
    uint64_t after_ = 0;
    std::vector<BYTE> buffer_;
    std::map<std::string, EVT_HANDLE> publishers_;
};

}  // namespace

std::unique_ptr<classic_eventlog_source> make_classic_eventlog_source() { return std::make_unique<classic_source>(); }

std::unique_ptr<eventlog6_source> make_eventlog6_source() {
    const wevtapi& api = load_wevtapi();
    if (!api.loaded) return nullptr;
    return std::make_unique<eventlog6_win32_source>(api);
}

bool eventlog_use_classic() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExW(&info)) return false;
    return info.dwMajorVersion < 6;
}
