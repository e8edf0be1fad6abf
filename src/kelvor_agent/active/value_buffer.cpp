#include "kelvor_agent/active/value_buffer.h"

#include "kvrcommon/clock.h"
#include "kvrjson/json.h"
#include "kvrlog/log.h"

void init_value_buffer(value_buffer& buffer, int size, int now) {
    buffer.data.clear();
    buffer.capacity = static_cast<size_t>(size);
    buffer.data.reserve(buffer.capacity);
    buffer.persistent_count = 0;
    buffer.lastsent = now;
    buffer.failing_since = 0;
}

int buffer_store(value_buffer& buffer, const std::string& host, const std::string& key, const std::string& value,
                 unsigned char state, const value_fields& fields, bool persistent) {
    int half = static_cast<int>(buffer.capacity / 2);
    if (persistent && buffer.persistent_count >= half) {
        log_write(LOG_LEVEL_WARNING, "buffer is full, cannot store persistent value");
        return -1;
    }
    if (buffer.data.size() < buffer.capacity) {
        log_write(LOG_LEVEL_DEBUG, "buffer: new element %d", static_cast<int>(buffer.data.size()));
    } else {
        // An ordinary value replaces the oldest ordinary value of its own key. A
        // log item's "not supported" report has the key of its log lines, and
        // must not push one of them out.
        size_t victim = buffer.data.size();
        if (!persistent) {
            for (size_t i = 0; i < buffer.data.size(); ++i) {
                const buffer_element& e = buffer.data[i];
                if (e.persistent == 0 && e.host == host && e.key == key) {
                    victim = i;
                    break;
                }
            }
        }
        if (victim == buffer.data.size()) {
            for (size_t i = 0; i < buffer.data.size(); ++i) {
                if (buffer.data[i].persistent == 0) {
                    victim = i;
                    break;
                }
            }
        }
        // Persistent values fill at most half of it, so an ordinary one is always there.
        if (victim == buffer.data.size()) return -1;
        log_write(LOG_LEVEL_DEBUG, "remove element [%d] Key:'%s:%s'", static_cast<int>(victim),
                  buffer.data[victim].host.c_str(), buffer.data[victim].key.c_str());
        buffer.data.erase(buffer.data.begin() + static_cast<long>(victim));
        log_write(LOG_LEVEL_DEBUG, "buffer full: new element %d", static_cast<int>(buffer.capacity) - 1);
    }

    buffer_element element;
    element.host = host;
    element.key = key;
    element.value = value;
    element.state = state;
    element.source = fields.source;
    element.severity = fields.severity.value_or(0);
    element.lastlogsize = fields.lastlogsize.value_or(0);
    element.mtime = fields.mtime.value_or(0);
    element.timestamp = fields.timestamp.value_or(0);
    element.event_id = fields.event_id.value_or(0);
    timestamp ts;
    get_unique_timestamp(&ts);
    element.clock = ts.sec;
    element.ns = ts.ns;
    element.persistent = persistent ? 1 : 0;
    if (persistent) ++buffer.persistent_count;
    buffer.data.push_back(std::move(element));
    return 0;
}

bool buffer_due(const value_buffer& buffer, int now, int buffer_send) {
    int half = static_cast<int>(buffer.capacity / 2);
    if (buffer.persistent_count < half && buffer.data.size() < buffer.capacity && now - buffer.lastsent < buffer_send) {
        log_write(LOG_LEVEL_DEBUG, "Will not send now. Now %d lastsent %d < %d", now, buffer.lastsent, buffer_send);
        return false;
    }
    return true;
}

void buffer_clear(value_buffer& buffer, int now) {
    buffer.data.clear();
    buffer.persistent_count = 0;
    buffer.lastsent = now;
}

std::string build_agent_data(const value_buffer& buffer, int clock, int ns) {
    kvr_json j;
    kvr_json_init(j, KVR_JSON_STATIC_AREA);
    kvr_json_add_string(j, "request", "agent data", KVR_JSON_TYPE_STRING);
    kvr_json_add_array(j, "data");
    for (const buffer_element& e : buffer.data) {
        kvr_json_add_object(j, nullptr);
        kvr_json_add_string(j, "host", e.host.c_str(), KVR_JSON_TYPE_STRING);
        kvr_json_add_string(j, "key", e.key.c_str(), KVR_JSON_TYPE_STRING);
        kvr_json_add_string(j, "value", e.value.c_str(), KVR_JSON_TYPE_STRING);
        if (e.state == 1) kvr_json_add_uint64(j, "state", 1);
        if (e.lastlogsize != 0) kvr_json_add_uint64(j, "lastlogsize", e.lastlogsize);
        if (e.mtime != 0) kvr_json_add_uint64(j, "mtime", static_cast<uint64_t>(e.mtime));
        if (e.timestamp != 0) kvr_json_add_uint64(j, "timestamp", static_cast<uint64_t>(e.timestamp));
        if (e.source) kvr_json_add_string(j, "source", e.source->c_str(), KVR_JSON_TYPE_STRING);
        if (e.severity != 0) kvr_json_add_uint64(j, "severity", static_cast<uint64_t>(e.severity));
        if (e.event_id != 0) kvr_json_add_uint64(j, "eventid", static_cast<uint64_t>(e.event_id));
        kvr_json_add_uint64(j, "clock", static_cast<uint64_t>(e.clock));
        kvr_json_add_uint64(j, "ns", static_cast<uint64_t>(e.ns));
        kvr_json_close(j);
    }
    kvr_json_close(j);
    kvr_json_add_uint64(j, "clock", static_cast<uint64_t>(clock));
    kvr_json_add_uint64(j, "ns", static_cast<uint64_t>(ns));
    return j.buffer;
}
