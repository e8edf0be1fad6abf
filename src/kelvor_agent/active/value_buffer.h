// The value buffer of one active checks thread: bounded, ordered by arrival,
// log lines kept as persistent values that are never evicted, ordinary values
// reduced to the newest per key once the buffer is full.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

struct buffer_element {
    std::string host;
    std::string key;
    std::string value;
    unsigned char state = 0;  // 1: not supported, the value is the reason
    uint64_t lastlogsize = 0;
    int timestamp = 0;
    std::optional<std::string> source;
    int severity = 0;
    int clock = 0;
    int ns = 0;
    int event_id = 0;
    int mtime = 0;
    unsigned char persistent = 0;
    uint64_t sequence = 0;  // arrival number, for the eviction index
};

// The log fields a value may carry; absent ones are sent as nothing.
struct value_fields {
    std::optional<uint64_t> lastlogsize;
    std::optional<int> mtime;
    std::optional<int> timestamp;
    std::optional<std::string> source;
    std::optional<int> severity;
    std::optional<int> event_id;
};

// One value on its way to the server: the item it belongs to, its value (with
// state 1 the reason it is not supported) and the log fields it carries. A
// persistent value is a log record: never evicted, and refused while half the
// buffer holds such values.
inline const value_fields no_value_fields;

struct value_record {
    const std::string& host;
    const std::string& key;
    const std::string& value;
    unsigned char state = 0;
    const value_fields& fields = no_value_fields;
    bool persistent = false;
};

using buffer_position = std::list<buffer_element>::iterator;

struct value_buffer {
    std::list<buffer_element> data;  // oldest first
    size_t capacity = 0;
    int persistent_count = 0;
    int lastsent = 0;
    int failing_since = 0;
    // After a failed upload no upload is tried before next_retry; the wait
    // doubles with each failure up to BufferSend seconds.
    int next_retry = 0;
    int retry_interval = 0;

    // A full buffer evicts on every value, so the victims are found through an
    // index instead of a scan: the ordinary elements by arrival, and per host
    // and key.
    uint64_t next_sequence = 0;
    std::map<uint64_t, buffer_position> ordinary;
    std::unordered_map<std::string, std::deque<uint64_t>> ordinary_by_key;
};

// The figures of every value buffer of the process together, kept up by the
// functions below for the agent's own health items; read from any thread.
struct value_buffer_totals {
    std::atomic<int64_t> used{0};       // values held now
    std::atomic<int64_t> size{0};       // the buffers' capacities
    std::atomic<uint64_t> dropped{0};   // values evicted to make room
    std::atomic<uint64_t> failed{0};    // uploads that failed
};
const value_buffer_totals& buffer_totals();

void init_value_buffer(value_buffer& buffer, int size, int now);

// Stores a value, evicting by the rules above when full: 0, or -1 when a
// persistent value finds half the buffer holding persistent values already.
int buffer_store(value_buffer& buffer, const value_record& record);

// True when the next value would evict one, or persistent values fill half.
bool buffer_full(const value_buffer& buffer);

// True when an upload is due: full, half persistent, or BufferSend passed.
bool buffer_due(const value_buffer& buffer, int now, int buffer_send);

// True while a failed upload's back-off holds further uploads back.
bool buffer_backing_off(const value_buffer& buffer, int now);
// After a failed upload: the buffer stays, and the next retry time moves on.
void buffer_upload_failed(value_buffer& buffer, int now, int buffer_send);
void buffer_clear(value_buffer& buffer, int now);

// The "agent data" document of the buffer's values.
std::string build_agent_data(const value_buffer& buffer, int clock, int ns);
