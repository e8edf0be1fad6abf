#include "kelvor_agent/active/log_status.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "kvrbase/file.h"
#include "kvrjson/json.h"

namespace {

struct log_item_record {
    const void* owner = nullptr;
    log_check_report totals;  // position and file of the last check, sums since start
    int64_t last_read = 0;
};

std::mutex records_mutex;
std::vector<log_item_record>& records() {
    static std::vector<log_item_record> list;
    return list;
}

}  // namespace

void record_log_check(const void* owner, const log_check_report& report) {
    std::lock_guard<std::mutex> guard(records_mutex);
    auto found = std::find_if(records().begin(), records().end(), [&](const log_item_record& r) {
        return r.owner == owner && r.totals.key == report.key;
    });
    if (found == records().end()) {
        records().push_back(log_item_record{owner, log_check_report{report.key, "", 0, 0, 0}, 0});
        found = std::prev(records().end());
    }
    found->totals.file = report.file;
    found->totals.position = report.position;
    found->totals.sent += report.sent;
    found->totals.skipped += report.skipped;
    found->last_read = static_cast<int64_t>(time(nullptr));
}

void keep_log_items(const void* owner, const std::vector<std::string>& keys) {
    std::lock_guard<std::mutex> guard(records_mutex);
    std::erase_if(records(), [&](const log_item_record& r) {
        return r.owner == owner && std::find(keys.begin(), keys.end(), r.totals.key) == keys.end();
    });
}

std::string log_items_json() {
    std::vector<log_item_record> copy;
    {
        std::lock_guard<std::mutex> guard(records_mutex);
        copy = records();
    }
    kvr_json j;
    kvr_json_init(j, KVR_JSON_STATIC_AREA);
    kvr_json_add_array(j, "logs");
    for (const log_item_record& r : copy) {
        // The size is looked up now, outside the lock: a file system may be slow.
        uint64_t size = 0;
        kvr_stat_t status;
        if (!r.totals.file.empty() && stat_utf8(r.totals.file.c_str(), &status) == 0)
            size = static_cast<uint64_t>(status.st_size);
        kvr_json_add_object(j, nullptr);
        kvr_json_add_string(j, "key", r.totals.key.c_str(), KVR_JSON_TYPE_STRING);
        kvr_json_add_string(j, "file", r.totals.file.c_str(), KVR_JSON_TYPE_STRING);
        kvr_json_add_uint64(j, "position", r.totals.position);
        kvr_json_add_uint64(j, "size", size);
        kvr_json_add_uint64(j, "lag", size > r.totals.position ? size - r.totals.position : 0);
        kvr_json_add_uint64(j, "last_read", static_cast<uint64_t>(r.last_read));
        kvr_json_add_uint64(j, "sent", r.totals.sent);
        kvr_json_add_uint64(j, "skipped", r.totals.skipped);
        kvr_json_close(j);
    }
    kvr_json_close(j);
    // The document is an object holding the array: the item answers the array.
    std::string text = j.buffer;
    kvr_json_free(j);
    size_t open = text.find('[');
    size_t close = text.rfind(']');
    return open == std::string::npos || close == std::string::npos ? "[]" : text.substr(open, close - open + 1);
}
