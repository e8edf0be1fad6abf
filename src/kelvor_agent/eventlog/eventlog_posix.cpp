// The systemd journal as an event log. A record's number is the entry's
// sequence number; the log holds the entries of the newest sequence number ID,
// so a journal that restarted its numbering reads as a cleared log.
#include <sys/stat.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>

#include "kelvor_agent/eventlog/eventlog.h"
#include "kvrbase/error_text.h"
#include "kvrlog/log.h"

namespace {

// The sequence number ID each journal was last read with, so that a journal
// whose numbering restarted and grew past the old position still reads as
// cleared while the agent runs.
std::mutex seqnum_ids_lock;
std::map<std::string, std::string> seqnum_ids;

// The "s=" (sequence number ID) and "i=" (sequence number, hexadecimal) fields of a cursor.
bool parse_cursor(const char* cursor, std::string& id, uint64_t& seqnum) {
    bool have_id = false, have_seqnum = false;
    const char* p = cursor;
    while (*p != '\0') {
        const char* end = strchr(p, ';');
        size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (length > 2 && p[0] == 's' && p[1] == '=') {
            id.assign(p + 2, length - 2);
            have_id = true;
        } else if (length > 2 && p[0] == 'i' && p[1] == '=') {
            std::string hex(p + 2, length - 2);
            char* stop = nullptr;
            errno = 0;
            seqnum = strtoull(hex.c_str(), &stop, 16);
            have_seqnum = errno == 0 && stop != nullptr && *stop == '\0' && !hex.empty();
        }
        if (end == nullptr) break;
        p = end + 1;
    }
    return have_id && have_seqnum;
}

bool entry_position(sd_journal* journal, std::string& id, uint64_t& seqnum) {
    char* cursor = nullptr;
    if (sd_journal_get_cursor(journal, &cursor) < 0) return false;
    bool ok = parse_cursor(cursor, id, seqnum);
    free(cursor);
    return ok;
}

std::optional<std::string> field(sd_journal* journal, const char* name) {
    const void* data = nullptr;
    size_t length = 0;
    if (sd_journal_get_data(journal, name, &data, &length) < 0) return std::nullopt;
    size_t prefix = strlen(name) + 1;
    if (length < prefix) return std::nullopt;
    return std::string(static_cast<const char*>(data) + prefix, length - prefix);
}

// Journal priorities on the Windows level numbers.
uint16_t priority_level(const std::optional<std::string>& priority) {
    if (!priority || priority->size() != 1 || (*priority)[0] < '0' || (*priority)[0] > '7') return 4;
    switch ((*priority)[0] - '0') {
        case 0:
        case 1:
        case 2: return 1;  // Critical
        case 3: return 2;  // Error
        case 4: return 3;  // Warning
        case 7: return 5;  // Verbose
        default: return 4; // Information
    }
}

class journal_source : public eventlog6_source {
public:
    ~journal_source() override { close(); }

    bool open(const std::string& name, std::optional<uint64_t>& first_id, uint64_t& count) override {
        first_id.reset();
        count = 0;
        int rc;
        if (strcasecmp(name.c_str(), "System") == 0) {
            rc = sd_journal_open(&journal_, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
        } else if (!name.empty() && name[0] == '/') {
            struct stat st;
            if (stat(name.c_str(), &st) != 0) {
                rc = -errno;
            } else if (S_ISDIR(st.st_mode)) {
                rc = sd_journal_open_directory(&journal_, name.c_str(), 0);
            } else {
                const char* paths[] = {name.c_str(), nullptr};
                rc = sd_journal_open_files(&journal_, paths, 0);
            }
        } else {
            log_write(LOG_LEVEL_WARNING, "cannot open eventlog '%s':%s", name.c_str(),
                      "not the system journal or an absolute path");
            return false;
        }
        if (rc < 0) {
            journal_ = nullptr;
            log_write(LOG_LEVEL_WARNING, "cannot open eventlog '%s':%s", name.c_str(), system_error_text(-rc));
            return false;
        }
        uint64_t last = 0;
        if (sd_journal_seek_tail(journal_) < 0 || sd_journal_previous(journal_) <= 0 ||
            !entry_position(journal_, seqnum_id_, last)) {
            log_write(LOG_LEVEL_DEBUG, "first EvtNext failed:%s", "the journal has no entries");
            return true;
        }
        // The first entry of the newest numbering.
        uint64_t first = last;
        if (sd_journal_seek_head(journal_) >= 0) {
            while (sd_journal_next(journal_) > 0) {
                std::string id;
                uint64_t seqnum = 0;
                if (entry_position(journal_, id, seqnum) && id == seqnum_id_ && seqnum <= last) {
                    first = seqnum;
                    break;
                }
            }
        }
        first_id = first;
        count = last - first + 1;
        std::lock_guard<std::mutex> guard(seqnum_ids_lock);
        auto known = seqnum_ids.find(name);
        restarted_ = known != seqnum_ids.end() && known->second != seqnum_id_;
        seqnum_ids[name] = seqnum_id_;
        return true;
    }

    bool restarted() const override { return restarted_; }

    bool query(const std::string&, uint64_t after) override {
        if (journal_ == nullptr) return true;  // an empty journal: nothing to select
        after_ = after;
        std::string cursor = "s=" + seqnum_id_ + ";i=" + to_hex(after + 1);
        if (after == 0 || sd_journal_seek_cursor(journal_, cursor.c_str()) < 0) sd_journal_seek_head(journal_);
        return true;
    }

    bool next(eventlog6_raw_record& record) override {
        if (journal_ == nullptr) {
            log_write(LOG_LEVEL_DEBUG, "%s() no EvtQuery handle", "read_eventlog6");
            return false;
        }
        for (;;) {
            int rc = sd_journal_next(journal_);
            if (rc <= 0) {
                log_write(LOG_LEVEL_WARNING, "EvtNext failed: %s, lastlogsize:%llu",
                          rc == 0 ? "no more entries" : system_error_text(-rc),
                          static_cast<unsigned long long>(after_));
                return false;
            }
            std::string id;
            uint64_t seqnum = 0;
            if (!entry_position(journal_, id, seqnum) || id != seqnum_id_ || seqnum <= after_) continue;
            after_ = seqnum;
            record = eventlog6_raw_record{};
            record.record_id = seqnum;
            record.provider = field(journal_, "SYSLOG_IDENTIFIER").value_or(field(journal_, "_COMM").value_or(""));
            record.level = priority_level(field(journal_, "PRIORITY"));
            uint64_t usec = 0;
            if (sd_journal_get_realtime_usec(journal_, &usec) >= 0)
                record.system_time = usec * 10 + 116444736000000000ULL;
            if (std::optional<std::string> message_id = field(journal_, "MESSAGE_ID")) {
                if (!message_id->empty() && message_id->size() <= 10 &&
                    message_id->find_first_not_of("0123456789") == std::string::npos) {
                    unsigned long long n = strtoull(message_id->c_str(), nullptr, 10);
                    if (n <= UINT32_MAX) record.event_id = static_cast<uint32_t>(n);
                }
            }
            record.message = field(journal_, "MESSAGE").value_or("");
            return true;
        }
    }

    void close() override {
        if (journal_ != nullptr) sd_journal_close(journal_);
        journal_ = nullptr;
    }

private:
    static std::string to_hex(uint64_t n) {
        char buffer[32];
        snprintf(buffer, sizeof(buffer), "%llx", static_cast<unsigned long long>(n));
        return buffer;
    }

    sd_journal* journal_ = nullptr;
    std::string seqnum_id_;
    uint64_t after_ = 0;
    bool restarted_ = false;
};

}  // namespace

std::unique_ptr<classic_eventlog_source> make_classic_eventlog_source() { return nullptr; }
std::unique_ptr<eventlog6_source> make_eventlog6_source() { return std::make_unique<journal_source>(); }
bool eventlog_use_classic() { return false; }
