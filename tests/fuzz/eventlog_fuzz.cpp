// The event log record logic through its seam: a scripted log (both the classic
// and the version-6 interface) whose range, records, failures and message files
// come from the input, read as the eventlog[] check reads it, one record a call.
//
// Beyond the sanitizers it checks, for the classic interface, that the records
// come in order from where the position says (its low 32 bits when it lies past
// the log, the oldest record when it lies outside), each readable one once and
// the unreadable ones passed over, with the message of its message file (the
// "%%n" parameters replaced from the parameter file) or the "cannot be found"
// text with at most 100 insertion strings; for version 6, that the position is
// reset when it lies past the log, that records come with increasing numbers
// below the end fixed when the check began, each after the position, all of
// them when none fails to read, and that a record without a message gets the
// "cannot be found" text with its data strings.
//
// Input (FuzzedDataProvider): the interface, the range and the position first;
// then the records and the message texts as they are asked for.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kelvor_agent/eventlog/eventlog.h"
#include "kvrlog/log.h"

namespace {

// The message file texts: "a.dll" holds event messages, "p.dll" parameters.
struct message_tables {
    std::map<uint32_t, std::string> events;      // by the full event ID
    std::map<uint32_t, std::string> parameters;  // by number
    std::string event_list;                      // "EventMessageFile"
    std::string parameter_list;                  // "ParameterMessageFile"
};

// A text as the system hands it over: NUL-terminated.
std::string text_of(FuzzedDataProvider& input, size_t longest) {
    std::string text = input.ConsumeRandomLengthString(longest);
    return text.substr(0, text.find('\0'));
}

class scripted_classic : public classic_eventlog_source {
public:
    uint64_t oldest = 0, count = 0;
    std::map<uint32_t, classic_raw_record> records;  // the readable ones
    message_tables files;

    bool open(const std::string&, uint64_t& o, uint64_t& c, std::string&) override {
        o = oldest;
        c = count;
        return true;
    }
    bool read(uint32_t number, classic_raw_record& record, std::string& error) override {
        auto found = records.find(number);
        if (found == records.end()) {
            error = "not readable";
            return false;
        }
        record = found->second;
        return true;
    }
    void message_files(const std::string&, const std::string&, std::string& event_files,
                       std::string& parameter_files) override {
        event_files = files.event_list;
        parameter_files = files.parameter_list;
    }
    void* load_message_file(const std::string& path) override {
        if (path == "a.dll") return &files.events;
        if (path == "p.dll") return &files.parameters;
        return nullptr;
    }
    std::optional<std::string> format_message(void* file, uint32_t id, const std::vector<std::string>*) override {
        const auto& table = *static_cast<std::map<uint32_t, std::string>*>(file);
        auto found = table.find(id);
        if (found == table.end()) return std::nullopt;
        return found->second;
    }
    void free_message_file(void*) override {}
    void close() override {}
};

// "%%" and a number replaced by that parameter text where there is one.
std::string expanded(const std::string& text, const std::map<uint32_t, std::string>& parameters) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "%%") == 0 && i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9') {
            size_t end = i + 2;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            std::string digits = text.substr(i + 2, end - i - 2);
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));  // "007" is message 7
            const bool fits = digits.size() < 10 || (digits.size() == 10 && digits <= "4294967295");
            auto found = fits ? parameters.find(static_cast<uint32_t>(std::stoull(digits))) : parameters.end();
            out += found != parameters.end() ? found->second : text.substr(i, end - i);
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

bool listed(const std::string& list, const char* file) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        if (list.compare(start, end - start, file) == 0) return true;
        start = end + 1;
    }
    return false;
}

void fuzz_classic(FuzzedDataProvider& input) {
    scripted_classic log;
    log.oldest = input.ConsumeIntegralInRange<uint64_t>(0, 1u << 20) + (input.ConsumeBool() ? 0xfffffff0u : 0);
    log.count = input.ConsumeIntegralInRange<uint64_t>(0, 40);
    uint64_t position = input.ConsumeIntegral<uint64_t>();
    if (input.ConsumeBool()) position = log.oldest + input.ConsumeIntegralInRange<uint64_t>(0, 50);
    log.files.event_list = input.PickValueInArray<std::string>({"", "a.dll", "x.dll;a.dll", ";a.dll;"});
    log.files.parameter_list = input.PickValueInArray<std::string>({"", "p.dll", "x.dll;p.dll", "a.dll"});
    for (uint64_t n = log.oldest; n < log.oldest + log.count; ++n) {
        if (input.ConsumeIntegralInRange<int>(0, 3) == 0) continue;  // unreadable
        classic_raw_record r;
        r.event_type = input.ConsumeIntegral<uint16_t>();
        r.time_generated = input.ConsumeIntegral<uint32_t>();
        r.event_id = input.ConsumeIntegral<uint32_t>() % 8 | (input.ConsumeBool() ? 0x40000000u : 0);
        r.source = text_of(input, 16);
        const size_t strings = input.ConsumeIntegralInRange<size_t>(0, 3) == 3 ? 120 : input.ConsumeIntegralInRange<size_t>(0, 3);
        for (size_t i = 0; i < strings; ++i) r.strings.push_back(i < 4 ? text_of(input, 8) : std::to_string(i));
        log.records[static_cast<uint32_t>(n)] = r;
    }
    for (uint32_t id = 0; id < 8; ++id)
        if (input.ConsumeBool()) log.files.events[id | (id & 1 ? 0x40000000u : 0)] = text_of(input, 40);
    for (uint32_t n = 0; n < 4; ++n)
        if (input.ConsumeBool()) log.files.parameters[n * 7] = text_of(input, 10);

    // Where reading must begin, and what it must give.
    const uint64_t last = log.count == 0 ? (log.oldest > 0 ? log.oldest - 1 : 0) : log.oldest + log.count - 1;
    uint64_t start_position = position > last ? position & 0xffffffffu : position;
    const bool outside = start_position > last || start_position < log.oldest;
    uint64_t next = outside ? log.oldest : start_position + 1;
    std::vector<uint64_t> want;
    if (log.count > 0)
        for (uint64_t n = next; n <= last; ++n)
            if (log.records.count(static_cast<uint32_t>(n)) != 0) want.push_back(n);

    std::vector<uint64_t> got;
    for (size_t calls = 0; calls <= want.size() + 1; ++calls) {
        eventlog_event event;
        FUZZ_CHECK(process_eventlog(log, "Application", position, event, 0) == 0, "process_eventlog failed");
        if (!event.message) {
            FUZZ_CHECK(got.size() == want.size(), "no record after %zu of %zu", got.size(), want.size());
            const uint64_t idle = !got.empty() ? got.back() : outside ? log.oldest : start_position;
            FUZZ_CHECK(position == idle, "position %llu after the last record, not %llu",
                       static_cast<unsigned long long>(position), static_cast<unsigned long long>(idle));
            break;
        }
        FUZZ_CHECK(got.size() < want.size() && position == want[got.size()],
                   "record %llu reported as the %zuth of %zu", static_cast<unsigned long long>(position), got.size(),
                   want.size());
        const classic_raw_record& r = log.records.at(static_cast<uint32_t>(position));
        FUZZ_CHECK(event.event_id == (r.event_id & 0xffff) && event.source == r.source &&
                       event.severity == r.event_type && event.timestamp == static_cast<int>(r.time_generated),
                   "the fields of record %llu", static_cast<unsigned long long>(position));
        std::string message;
        auto text = log.files.events.find(r.event_id);
        if (listed(log.files.event_list, "a.dll") && text != log.files.events.end()) {
            message = text->second;
            // The first parameter file that loads; p.dll is the only one with texts.
            size_t p = log.files.parameter_list.find("p.dll"), a = log.files.parameter_list.find("a.dll");
            if (p != std::string::npos && (a == std::string::npos || p < a)) message = expanded(message, log.files.parameters);
            else if (a != std::string::npos) message = expanded(message, log.files.events);
        } else {
            message = "The description for Event ID:" + std::to_string(r.event_id & 0xffff) + " in Source:'" + r.source +
                      "' cannot be found. The local computer may not have the necessary registry information or "
                      "message DLL files to display messages from a remote computer.";
            if (!r.strings.empty()) {
                message += " The following information is part of the event: ";
                for (size_t i = 0; i < r.strings.size() && i < EVENTLOG_MAX_INSERTS; ++i)
                    message += (i > 0 ? "; " : "") + r.strings[i];
            }
        }
        FUZZ_CHECK(*event.message == message, "the message of record %llu: [%s], not [%s]",
                   static_cast<unsigned long long>(position), event.message->c_str(), message.c_str());
        got.push_back(position);
    }
}

// What the version-6 query gives: records or failures, in order.
struct query_item {
    bool fails = false;
    eventlog6_raw_record record;
};

class scripted_eventlog6 : public eventlog6_source {
public:
    std::optional<uint64_t> first;
    uint64_t count = 0;
    bool was_restarted = false;
    std::vector<query_item> items;  // the records after any position, in order
    std::vector<query_item> selected;
    size_t at = 0;
    uint64_t queried_after = 0;
    bool queried = false;

    bool open(const std::string&, std::optional<uint64_t>& first_id, uint64_t& records) override {
        first_id = first;
        records = count;
        return true;
    }
    bool query(const std::string&, uint64_t after) override {
        queried = true;
        queried_after = after;
        for (const query_item& item : items)
            if (item.fails || item.record.record_id > after) selected.push_back(item);
        return true;
    }
    bool next(eventlog6_raw_record& record) override {
        if (at >= selected.size()) return false;
        const query_item& item = selected[at++];
        if (item.fails) return false;
        record = item.record;
        return true;
    }
    void close() override {}
    bool restarted() const override { return was_restarted; }
};

void fuzz_eventlog6(FuzzedDataProvider& input) {
    auto owned = std::make_unique<scripted_eventlog6>();
    scripted_eventlog6& log = *owned;
    if (input.ConsumeIntegralInRange<int>(0, 7) != 0) log.first = input.ConsumeIntegralInRange<uint64_t>(1, 1u << 20);
    log.count = input.ConsumeIntegralInRange<uint64_t>(0, 40);
    log.was_restarted = input.ConsumeIntegralInRange<int>(0, 7) == 0;
    uint64_t position = input.ConsumeBool() ? input.ConsumeIntegral<uint64_t>()
                                            : log.first.value_or(1) + input.ConsumeIntegralInRange<uint64_t>(0, 50) - 1;
    // Records numbered from the first on, with gaps now and then, a few written
    // after the end was fixed, and reading failures between them.
    uint64_t id = log.first.value_or(1);
    bool any_failure = false;
    const size_t total = log.first ? static_cast<size_t>(log.count) + input.ConsumeIntegralInRange<size_t>(0, 3) : 0;
    for (size_t i = 0; i < total; ++i) {
        if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
            query_item failure;
            failure.fails = true;
            log.items.push_back(failure);
            any_failure = true;
        }
        query_item item;
        item.record.record_id = id;
        item.record.provider = text_of(input, 12);
        item.record.event_id = input.ConsumeIntegral<uint16_t>();
        item.record.level = input.ConsumeIntegralInRange<uint16_t>(0, 6);
        item.record.keywords = input.ConsumeIntegral<uint64_t>();
        item.record.system_time = 116444736000000000ULL + input.ConsumeIntegralInRange<uint64_t>(0, 20000000000000000ULL);
        if (input.ConsumeBool()) item.record.message = text_of(input, 30);
        const size_t data = input.ConsumeIntegralInRange<size_t>(0, 3);
        for (size_t d = 0; d < data; ++d)
            item.record.data.push_back(input.ConsumeBool() ? std::optional<std::string>(text_of(input, 8)) : std::nullopt);
        log.items.push_back(item);
        id += 1 + (input.ConsumeIntegralInRange<int>(0, 7) == 0 ? 1 : 0);
    }

    eventlog6_session session;
    session.source = std::move(owned);
    const uint64_t given = position;
    const int rc = initialize_eventlog6(session, "System", position);
    FUZZ_CHECK(rc == 0, "initialize_eventlog6 failed");
    if (!log.first) {
        FUZZ_CHECK(session.first_id == 1 && session.last_id == 1 && position == 0, "an empty log: %llu..%llu at %llu",
                   static_cast<unsigned long long>(session.first_id), static_cast<unsigned long long>(session.last_id),
                   static_cast<unsigned long long>(position));
    } else {
        FUZZ_CHECK(session.first_id == *log.first && session.last_id == *log.first + log.count, "the range");
        const bool reset = given >= session.last_id || (log.was_restarted && given >= session.first_id);
        FUZZ_CHECK(position == (reset ? session.first_id - 1 : given), "position %llu from %llu",
                   static_cast<unsigned long long>(position), static_cast<unsigned long long>(given));
    }
    FUZZ_CHECK(log.queried && log.queried_after == position, "the query is not after the position");

    std::vector<uint64_t> got;
    const uint64_t start = position;
    bool failed = false;
    for (size_t calls = 0; calls <= log.items.size() + 1; ++calls) {
        eventlog_event event;
        const uint64_t before = position;
        if (process_eventlog6(session, "System", position, event, 0) != 0) {
            FUZZ_CHECK(position == before && !event.message, "a failed read moved the position or reported");
            failed = true;
            break;
        }
        if (!event.message) {
            FUZZ_CHECK(position == before, "no record, but the position moved");
            break;
        }
        FUZZ_CHECK(position > before && position > start && position < session.last_id,
                   "record %llu after %llu, the end at %llu", static_cast<unsigned long long>(position),
                   static_cast<unsigned long long>(before), static_cast<unsigned long long>(session.last_id));
        const query_item* item = nullptr;
        for (const query_item& i : log.items)
            if (!i.fails && i.record.record_id == position) item = &i;
        FUZZ_CHECK(item != nullptr, "record %llu is not in the log", static_cast<unsigned long long>(position));
        const eventlog6_raw_record& r = item->record;
        std::string message;
        if (r.message) {
            message = *r.message;
        } else {
            message = "The description for Event ID:" + std::to_string(r.event_id) + " in Source:'" + r.provider +
                      "' cannot be found. Either the component that raises this event is not installed on your local "
                      "computer or the installation is corrupted. You can install or repair the component on the "
                      "local computer. If the event originated on another computer, the display information had to "
                      "be saved with the event.";
            if (!r.data.empty()) {
                message += " The following information was included with the event: ";
                for (size_t i = 0; i < r.data.size(); ++i)
                    if (r.data[i]) message += (i > 0 ? "; " : "") + *r.data[i];
            }
        }
        FUZZ_CHECK(*event.message == message, "the message of record %llu: [%s], not [%s]",
                   static_cast<unsigned long long>(position), event.message->c_str(), message.c_str());
        FUZZ_CHECK(event.source == r.provider && event.event_id == r.event_id && event.severity == r.level &&
                       event.keywords == (r.keywords & (EVENTLOG_KEYWORD_AUDIT_FAILURE | EVENTLOG_KEYWORD_AUDIT_SUCCESS)) &&
                       event.timestamp == static_cast<int>((r.system_time - 116444736000000000ULL) / 10000000ULL),
                   "the fields of record %llu", static_cast<unsigned long long>(position));
        got.push_back(position);
    }
    finalize_eventlog6(session);
    if (!any_failure && !failed) {
        // Every record after the position and below the end, in order.
        std::vector<uint64_t> want;
        for (const query_item& i : log.items)
            if (i.record.record_id > start && i.record.record_id < session.last_id) want.push_back(i.record.record_id);
        FUZZ_CHECK(got == want, "%zu records read of %zu", got.size(), want.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_EMPTY, nullptr, 0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) fuzz_classic(input);
    else fuzz_eventlog6(input);
    return 0;
}
