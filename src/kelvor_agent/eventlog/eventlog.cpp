#include "kelvor_agent/eventlog/eventlog.h"

#include <cctype>
#include <cinttypes>

#include "kvrbase/str.h"
#include "kvrlog/log.h"

namespace {

std::vector<std::string> split_files(const std::string& list) {
    std::vector<std::string> files;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) files.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return files;
}

// Replaces each "%%" and decimal number by that message of the parameter file;
// numbers without a text stay as they are.
std::string expand_parameters(classic_eventlog_source& log, void* file, const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "%%") == 0 && i + 2 < text.size() && isdigit(static_cast<unsigned char>(text[i + 2]))) {
            size_t end = i + 2;
            uint64_t number = 0;
            while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])) && number <= UINT32_MAX) {
                number = number * 10 + static_cast<unsigned>(text[end] - '0');
                ++end;
            }
            std::optional<std::string> parameter;
            if (number <= UINT32_MAX) parameter = log.format_message(file, static_cast<uint32_t>(number), nullptr);
            if (parameter) {
                out += *parameter;
                i = end;
                continue;
            }
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

}  // namespace

std::string classic_record_message(classic_eventlog_source& log, const std::string& log_name,
                                   const classic_raw_record& record) {
    std::string event_files, parameter_files;
    log.message_files(log_name, record.source, event_files, parameter_files);
    std::vector<std::string> strings(record.strings.begin(),
                                     record.strings.begin() + std::min(record.strings.size(), EVENTLOG_MAX_INSERTS));
    std::optional<std::string> message;
    for (const std::string& path : split_files(event_files)) {
        void* file = log.load_message_file(path);
        if (file == nullptr) continue;
        message = log.format_message(file, record.event_id, &strings);
        log.free_message_file(file);
        if (message) break;
    }
    if (message && !parameter_files.empty()) {
        for (const std::string& path : split_files(parameter_files)) {
            void* file = log.load_message_file(path);
            if (file == nullptr) continue;
            *message = expand_parameters(log, file, *message);
            log.free_message_file(file);
            break;
        }
    }
    if (message) return *message;
    std::string text = format_string(
        "The description for Event ID:%lu in Source:'%s' cannot be found. The local computer may not have the "
        "necessary registry information or message DLL files to display messages from a remote computer.",
        static_cast<unsigned long>(record.event_id & 0xffff), record.source.c_str());
    if (!strings.empty()) {
        text += " The following information is part of the event: ";
        for (size_t i = 0; i < strings.size(); ++i) {
            if (i > 0) text += "; ";
            text += strings[i];
        }
    }
    return text;
}

int process_eventlog(classic_eventlog_source& log, const std::string& name, uint64_t& lastlogsize,
                     eventlog_event& event, int start_at_end) {
    log_write(LOG_LEVEL_DEBUG, "In %s() source:'%s' lastlogsize:%" PRIu64, "process_eventlog", name.c_str(),
              lastlogsize);
    event = eventlog_event{};
    if (name.empty()) {
        log_write(LOG_LEVEL_WARNING, "cannot open eventlog with empty name");
        return -1;
    }
    uint64_t oldest = 0, count = 0;
    std::string error;
    if (!log.open(name, oldest, count, error)) {
        log_write(LOG_LEVEL_ERR, "cannot open eventlog '%s': %s", name.c_str(), error.c_str());
        return -1;
    }
    uint64_t first_id = oldest;
    // An empty log has no last record; nothing lies at or below the oldest one.
    uint64_t last_id = count == 0 ? (oldest > 0 ? oldest - 1 : 0) : oldest + count - 1;
    if (start_at_end == 1) {
        lastlogsize = last_id;
        log_write(LOG_LEVEL_DEBUG, "skipping existing data: lastlogsize:%" PRIu64, lastlogsize);
        log.close();
        return 0;
    }
    uint64_t start;
    if (lastlogsize > last_id) lastlogsize &= 0xffffffffULL;  // classic record numbers are 32-bit
    if (lastlogsize > last_id || lastlogsize < first_id) {
        lastlogsize = first_id;
        start = first_id;
    } else {
        start = lastlogsize + 1;
    }
    if (count > 0) {
        for (uint64_t n = start; n <= last_id; ++n) {
            classic_raw_record record;
            if (!log.read(static_cast<uint32_t>(n), record, error)) {
                log_write(LOG_LEVEL_DEBUG, "%s(): %s", "process_eventlog", error.c_str());
                continue;
            }
            event.severity = record.event_type;
            event.timestamp = static_cast<int>(record.time_generated);
            event.event_id = record.event_id & 0xffff;
            event.source = record.source;
            event.message = classic_record_message(log, name, record);
            lastlogsize = n;
            break;
        }
    }
    log.close();
    return 0;
}

int initialize_eventlog6(eventlog6_session& session, const std::string& name, uint64_t& lastlogsize) {
    log_write(LOG_LEVEL_DEBUG, "In %s() source:'%s' previous lastlogsize:%" PRIu64, "initialize_eventlog6",
              name.c_str(), lastlogsize);
    if (name.empty()) {
        log_write(LOG_LEVEL_WARNING, "cannot open eventlog with empty name.");
        return -1;
    }
    std::optional<uint64_t> first;
    uint64_t count = 0;
    session.open = true;  // finalize closes whatever the source opened
    if (!session.source->open(name, first, count)) {
        log_write(LOG_LEVEL_ERR, "cannot open eventlog '%s'", name.c_str());
        return -1;
    }
    if (!first) {
        session.first_id = session.last_id = 1;
        lastlogsize = 0;
    } else {
        session.first_id = *first;
        std::optional<uint64_t> newest = session.source->newest_id();
        session.last_id = newest && *newest >= *first ? *newest + 1 : *first + count;
        session.count = count;
        if (lastlogsize >= session.last_id || (session.source->restarted() && lastlogsize >= session.first_id)) {
            lastlogsize = session.first_id - 1;
            log_write(LOG_LEVEL_DEBUG, "lastlogsize is too big. It is set to:%" PRIu64, lastlogsize);
        }
    }
    if (!session.source->query(name, lastlogsize)) {
        log_write(LOG_LEVEL_ERR, "cannot get eventlog handle '%s'", name.c_str());
        return -1;
    }
    return 0;
}

std::string eventlog6_missing_message(uint32_t event_id, const std::string& provider,
                                      const std::vector<std::optional<std::string>>& data) {
    std::string text = format_string(
        "The description for Event ID:%lu in Source:'%s' cannot be found. Either the component that raises this "
        "event is not installed on your local computer or the installation is corrupted. You can install or repair "
        "the component on the local computer. If the event originated on another computer, the display information "
        "had to be saved with the event.",
        static_cast<unsigned long>(event_id), provider.c_str());
    if (!data.empty()) {
        text += " The following information was included with the event: ";
        for (size_t i = 0; i < data.size(); ++i) {
            if (!data[i]) continue;
            if (i > 0) text += "; ";
            text += *data[i];
        }
    }
    return text;
}

int process_eventlog6(eventlog6_session& session, const std::string& name, uint64_t& lastlogsize,
                      eventlog_event& event, int start_at_end) {
    event = eventlog_event{};
    log_write(LOG_LEVEL_DEBUG,
              "In %s() source: '%s' previous lastlogsize: %" PRIu64 ", FirstID: %" PRIu64 ", LastID: %" PRIu64,
              "process_eventlog6", name.c_str(), lastlogsize, session.first_id, session.last_id);
    if (start_at_end == 1) {
        lastlogsize = session.last_id - 1;
        log_write(LOG_LEVEL_DEBUG, "skipping existing data: lastlogsize:%" PRIu64, lastlogsize);
        return 0;
    }
    uint64_t expected = session.first_id <= lastlogsize && lastlogsize < session.last_id ? lastlogsize + 1
                                                                                         : session.first_id;
    if (expected >= session.last_id) return 0;
    // Record numbers may have gaps: a read that fails is retried no more often
    // than the log has records.
    uint64_t attempts = session.count;
    for (; expected < session.last_id && attempts > 0; ++expected, --attempts) {
        log_write(LOG_LEVEL_DEBUG, "In %s() lastlogsize:%" PRIu64, "read_eventlog6", lastlogsize);
        eventlog6_raw_record record;
        if (!session.source->next(record)) continue;
        if (record.record_id >= session.last_id) return 0;  // written during this check: the next one reads it
        if (record.record_id != expected) {
            log_write(LOG_LEVEL_DEBUG,
                      "%s() Overwriting expected EventRecordID:%" PRIu64 " with the real EventRecordID:%" PRIu64
                      " in eventlog '%s'",
                      "read_eventlog6", expected, record.record_id, name.c_str());
        }
        event.source = record.provider;
        event.event_source = record.event_source.value_or("");
        event.keywords = record.keywords & (EVENTLOG_KEYWORD_AUDIT_FAILURE | EVENTLOG_KEYWORD_AUDIT_SUCCESS);
        event.severity = record.level;
        event.timestamp = record.system_time >= 116444736000000000ULL
                              ? static_cast<int>((record.system_time - 116444736000000000ULL) / 10000000ULL)
                              : 0;
        event.event_id = record.event_id;
        event.message = record.message ? *record.message
                                       : eventlog6_missing_message(record.event_id, record.provider, record.data);
        lastlogsize = record.record_id;
        return 0;
    }
    return -1;
}

int finalize_eventlog6(eventlog6_session& session) {
    if (session.open && session.source) session.source->close();
    session.open = false;
    return 0;
}

int classic_severity_code(uint16_t event_type) {
    switch (event_type) {
        case 0:
        case 4: return 1;
        case 1: return 4;
        case 2: return 2;
        case 8: return 8;
        case 16: return 7;
        default: return event_type;
    }
}

int eventlog6_severity_code(uint16_t level, uint64_t keywords) {
    switch (level) {
        case 1: return 9;
        case 2: return 4;
        case 3: return 2;
        case 5: return 10;
        case 0:
        case 4:
            if (keywords & EVENTLOG_KEYWORD_AUDIT_FAILURE) return 7;
            if (keywords & EVENTLOG_KEYWORD_AUDIT_SUCCESS) return 8;
            return 1;
        default: return level;
    }
}

const char* eventlog_severity_name(int code) {
    switch (code) {
        case 1: return "Information";
        case 2: return "Warning";
        case 4: return "Error";
        case 7: return "Failure Audit";
        case 8: return "Success Audit";
        case 9: return "Critical";
        case 10: return "Verbose";
        default: return "";
    }
}
