// Event log reading for eventlog[] items: the classic record-number interface
// and the version-6 query interface of Windows, and on Linux the systemd
// journal read through the version-6 flow. The range, position and message
// rules live here; the system calls sit behind the two small interfaces below,
// so the rules can be exercised with a scripted log on either target.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// At most this many insertion strings of a classic record are used.
inline constexpr size_t EVENTLOG_MAX_INSERTS = 100;

// Keyword bits of a version-6 record that are kept: audit failure, audit success.
inline constexpr uint64_t EVENTLOG_KEYWORD_AUDIT_FAILURE = 0x10000000000000ULL;
inline constexpr uint64_t EVENTLOG_KEYWORD_AUDIT_SUCCESS = 0x20000000000000ULL;

// One classic record as the system returns it.
struct classic_raw_record {
    uint16_t event_type = 0;
    uint32_t time_generated = 0;
    uint32_t event_id = 0;  // the full identifier; the item reports its low 16 bits
    std::string source;     // UTF-8
    std::vector<std::string> strings;
};

// The operations of the classic interface. Every method that fails leaves the
// error text in `error`.
class classic_eventlog_source {
public:
    virtual ~classic_eventlog_source() = default;
    // Opens the log: the oldest record number and the number of records.
    virtual bool open(const std::string& name, uint64_t& oldest, uint64_t& count, std::string& error) = 0;
    virtual bool read(uint32_t record_number, classic_raw_record& record, std::string& error) = 0;
    // The "EventMessageFile" and "ParameterMessageFile" values of the source (empty when absent).
    virtual void message_files(const std::string& log, const std::string& source, std::string& event_files,
                               std::string& parameter_files) = 0;
    // A message file loaded as data (environment variables expanded), or null.
    virtual void* load_message_file(const std::string& path) = 0;
    // Message `id` of a loaded file with the given insertion strings (none when null).
    virtual std::optional<std::string> format_message(void* file, uint32_t id,
                                                      const std::vector<std::string>* strings) = 0;
    virtual void free_message_file(void* file) = 0;
    virtual void close() = 0;
};

// One version-6 record with its rendered values.
struct eventlog6_raw_record {
    std::string provider;
    std::optional<std::string> event_source;
    uint64_t record_id = 0;
    uint32_t event_id = 0;
    uint16_t level = 0;
    uint64_t keywords = 0;
    uint64_t system_time = 0;                       // 100 ns units since 1601
    std::vector<std::optional<std::string>> data;   // the event data strings (null entries allowed)
    std::optional<std::string> message;             // the formatted message, when the provider gives one
};

// The operations of the version-6 interface. The implementation logs its own
// failures with the system's error texts.
class eventlog6_source {
public:
    virtual ~eventlog6_source() = default;
    // Opens the channel: the first record's number (none when the log is empty)
    // and the number of records. Creates what rendering needs.
    virtual bool open(const std::string& name, std::optional<uint64_t>& first_id, uint64_t& count) = 0;
    // Selects the records numbered above `after`, in order.
    virtual bool query(const std::string& name, uint64_t after) = 0;
    // The next selected record, message included; false when none can be read.
    virtual bool next(eventlog6_raw_record& record) = 0;
    // Closes the query and the render context (each only if open).
    virtual void close() = 0;
    // After open: the newest record's number, read from the log itself, as the
    // numbers of a log may have gaps (a collector's log holds those of other
    // computers). None when it cannot be told: the newest is first + count - 1.
    virtual std::optional<uint64_t> newest_id() { return std::nullopt; }
    // After open: true when the log restarted its record numbers since it was
    // last opened, so an old position means nothing any more.
    virtual bool restarted() const { return false; }
};

// What one read reports; no message means there was no new record.
struct eventlog_event {
    std::optional<std::string> message;
    std::string source;
    std::string event_source;
    uint16_t severity = 0;
    int timestamp = 0;
    uint32_t event_id = 0;
    uint64_t keywords = 0;
};

// Classic interface: opens the log, reports at most one record after
// `lastlogsize` (which moves to it) and closes the log. 0 or -1.
int process_eventlog(classic_eventlog_source& log, const std::string& name, uint64_t& lastlogsize,
                     eventlog_event& event, int start_at_end);

// The message of a classic record: the message file's text with its "%%n"
// parameters expanded, or the "cannot be found" description.
std::string classic_record_message(classic_eventlog_source& log, const std::string& log_name,
                                   const classic_raw_record& record);

// Version 6: one check of one log.
struct eventlog6_session {
    std::unique_ptr<eventlog6_source> source;
    uint64_t first_id = 0;
    uint64_t last_id = 0;  // one past the last record
    uint64_t count = 0;    // records in the log: no pass reads more
    bool open = false;
};

int initialize_eventlog6(eventlog6_session& session, const std::string& name, uint64_t& lastlogsize);
int process_eventlog6(eventlog6_session& session, const std::string& name, uint64_t& lastlogsize,
                      eventlog_event& event, int start_at_end);
int finalize_eventlog6(eventlog6_session& session);

// The message of a version-6 record without a formatted message.
std::string eventlog6_missing_message(uint32_t event_id, const std::string& provider,
                                      const std::vector<std::optional<std::string>>& data);

// Severity codes sent with the value, and the names patterns are matched against.
int classic_severity_code(uint16_t event_type);
int eventlog6_severity_code(uint16_t level, uint64_t keywords);
// The name of a severity code; empty for a code without a name.
const char* eventlog_severity_name(int code);

// The readers of this system. Classic: null where the interface does not
// exist. Version 6: null when its library or a function of it cannot be loaded.
std::unique_ptr<classic_eventlog_source> make_classic_eventlog_source();
std::unique_ptr<eventlog6_source> make_eventlog6_source();
// True when this system reads with the classic interface (Windows before 6).
bool eventlog_use_classic();
