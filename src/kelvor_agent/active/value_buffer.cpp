#include "kelvor_agent/active/value_buffer.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "kvrcommon/clock.h"
#include "kvrjson/json.h"
#include "kvrlog/log.h"

namespace {

std::string index_key(const std::string& host, const std::string& key) {
    std::string text;
    text.reserve(host.size() + 1 + key.size());
    text += host;
    text += '\0';  // neither part holds a NUL
    text += key;
    return text;
}

// The oldest ordinary element of this host and key, or the end of the list.
buffer_position oldest_of_key(value_buffer& buffer, const std::string& host, const std::string& key) {
    auto found = buffer.ordinary_by_key.find(index_key(host, key));
    if (found == buffer.ordinary_by_key.end()) return buffer.data.end();
    return buffer.ordinary.at(found->second.front());
}

void forget_ordinary(value_buffer& buffer, const buffer_element& e) {
    buffer.ordinary.erase(e.sequence);
    auto found = buffer.ordinary_by_key.find(index_key(e.host, e.key));
    // Elements of one key leave oldest first, so this one leads its queue.
    found->second.pop_front();
    if (found->second.empty()) buffer.ordinary_by_key.erase(found);
}

int position_of(const value_buffer& buffer, buffer_position victim) {
    return static_cast<int>(std::distance(buffer.data.begin(), std::list<buffer_element>::const_iterator(victim)));
}

value_buffer_totals& totals() {
    static value_buffer_totals figures;
    return figures;
}

}  // namespace

const value_buffer_totals& buffer_totals() { return totals(); }

void init_value_buffer(value_buffer& buffer, int size, int now) {
    buffer_clear(buffer, now);
    totals().size += static_cast<int64_t>(size) - static_cast<int64_t>(buffer.capacity);
    buffer.capacity = static_cast<size_t>(size);
    buffer.failing_since = 0;
    buffer.next_retry = 0;
    buffer.retry_interval = 0;
}

int buffer_store(value_buffer& buffer, const value_record& record) {
    int half = static_cast<int>(buffer.capacity / 2);
    if (record.persistent && buffer.persistent_count >= half) {
        log_write(LOG_LEVEL_WARNING, "buffer is full, cannot store persistent value");
        return -1;
    }
    if (buffer.data.size() < buffer.capacity) {
        log_write(LOG_LEVEL_DEBUG, "buffer: new element %d", static_cast<int>(buffer.data.size()));
    } else {
        // An ordinary value replaces the oldest ordinary value of its own key. A
        // log item's "not supported" report has the key of its log lines, and
        // must not push one of them out.
        buffer_position victim =
            record.persistent ? buffer.data.end() : oldest_of_key(buffer, record.host, record.key);
        if (victim == buffer.data.end() && !buffer.ordinary.empty()) victim = buffer.ordinary.begin()->second;
        // Persistent values fill at most half of it, so an ordinary one is always there.
        if (victim == buffer.data.end()) return -1;
        if (log_level_enabled(LOG_LEVEL_DEBUG))
            log_write(LOG_LEVEL_DEBUG, "remove element [%d] Key:'%s:%s'", position_of(buffer, victim),
                      victim->host.c_str(), victim->key.c_str());
        forget_ordinary(buffer, *victim);
        buffer.data.erase(victim);
        --totals().used;
        ++totals().dropped;
        log_write(LOG_LEVEL_DEBUG, "buffer full: new element %d", static_cast<int>(buffer.capacity) - 1);
    }

    buffer_element& element = buffer.data.emplace_back();
    ++totals().used;
    element.host = record.host;
    element.key = record.key;
    element.value = record.value;
    element.state = record.state;
    element.source = record.fields.source;
    element.severity = record.fields.severity.value_or(0);
    element.lastlogsize = record.fields.lastlogsize.value_or(0);
    element.mtime = record.fields.mtime.value_or(0);
    element.timestamp = record.fields.timestamp.value_or(0);
    element.event_id = record.fields.event_id.value_or(0);
    timestamp ts;
    get_unique_timestamp(&ts);
    element.clock = ts.sec;
    element.ns = ts.ns;
    element.persistent = record.persistent ? 1 : 0;
    element.sequence = buffer.next_sequence++;
    if (record.persistent) {
        ++buffer.persistent_count;
    } else {
        buffer.ordinary.emplace_hint(buffer.ordinary.end(), element.sequence, std::prev(buffer.data.end()));
        buffer.ordinary_by_key[index_key(record.host, record.key)].push_back(element.sequence);
    }
    return 0;
}

bool buffer_full(const value_buffer& buffer) {
    return buffer.data.size() >= buffer.capacity || buffer.persistent_count >= static_cast<int>(buffer.capacity / 2);
}

bool buffer_due(const value_buffer& buffer, int now, int buffer_send) {
    int half = static_cast<int>(buffer.capacity / 2);
    if (buffer.persistent_count < half && buffer.data.size() < buffer.capacity && now - buffer.lastsent < buffer_send) {
        log_write(LOG_LEVEL_DEBUG, "Will not send now. Now %d lastsent %d < %d", now, buffer.lastsent, buffer_send);
        return false;
    }
    return true;
}

bool buffer_backing_off(const value_buffer& buffer, int now) {
    return buffer.failing_since != 0 && now < buffer.next_retry;
}

void buffer_upload_failed(value_buffer& buffer, int now, int buffer_send) {
    int limit = std::max(buffer_send, 1);
    buffer.retry_interval = buffer.retry_interval == 0 ? 1 : std::min(buffer.retry_interval * 2, limit);
    buffer.next_retry = now + buffer.retry_interval;
    ++totals().failed;
}

void buffer_clear(value_buffer& buffer, int now) {
    totals().used -= static_cast<int64_t>(buffer.data.size());
    buffer.data.clear();
    buffer.ordinary.clear();
    buffer.ordinary_by_key.clear();
    buffer.persistent_count = 0;
    buffer.lastsent = now;
    buffer.next_retry = 0;
    buffer.retry_interval = 0;
}

std::string build_agent_data(const value_buffer& buffer, int clock, int ns) {
    // Room for the whole document at once, unless escapes lengthen the texts: the
    // document of a busy log item runs to megabytes, and doubling up to it would copy
    // it over and over. The names and numbers of an element take less than this.
    constexpr size_t element_frame = 256;
    size_t estimate = KVR_JSON_STATIC_AREA;
    for (const buffer_element& e : buffer.data)
        estimate += element_frame + e.host.size() + e.key.size() + e.value.size() + (e.source ? e.source->size() : 0);
    kvr_json j;
    kvr_json_init(j, estimate);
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
    // A member is not moved from on its own.
    return std::move(j.buffer);
}
