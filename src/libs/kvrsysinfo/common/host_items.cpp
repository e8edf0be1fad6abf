#include "kvrsysinfo/common/host_items.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kvrbase/str.h"
#include "kvrcommon/numbers.h"
#include "kvrjson/json.h"

namespace {

bool is_empty(const char* text) { return text == nullptr || *text == '\0'; }
bool is(const char* text, const char* word) { return std::strcmp(text, word) == 0; }

int fail(item_result& result, const char* message) {
    set_result_message(result, message);
    return ITEM_FAIL;
}

// A share of a total that may be 0: a partition or swap of no size has no
// percentage, and dividing would answer NaN or infinity.
int percent(uint64_t part, uint64_t total, item_result& result) {
    if (total == 0) return fail(result, "Cannot calculate percentage because total is zero.");
    set_result_double(result, 100.0 * static_cast<double>(part) / static_cast<double>(total));
    return ITEM_OK;
}

std::string_view next_line(std::string_view& text) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return line;
}

// Whitespace-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool to_uint64(std::string_view text, uint64_t* value) { return parse_uint64(text, value) == SUCCEED; }

}  // namespace

// --- vm.memory.size ---------------------------------------------------------

int memory_size_value(const char* mode, const memory_figures& f, item_result& result) {
    // Available above the total (figures read at two moments) must not wrap "used".
    const uint64_t available = f.available > f.total ? f.total : f.available;
    if (is_empty(mode) || is(mode, "total")) {
        set_result_uint64(result, f.total);
    } else if (is(mode, "free") || is(mode, "available")) {
        set_result_uint64(result, available);
    } else if (is(mode, "used")) {
        set_result_uint64(result, f.total - available);
    } else if (is(mode, "pused") && f.total != 0) {
        set_result_double(result, static_cast<double>(f.total - available) / static_cast<double>(f.total) * 100);
    } else if (is(mode, "pavailable") && f.total != 0) {
        set_result_double(result, static_cast<double>(available) / static_cast<double>(f.total) * 100);
    } else {
        return fail(result, "Invalid first parameter.");
    }
    return ITEM_OK;
}

// --- system.swap.size -------------------------------------------------------

swap_figures swap_from_page_file(uint64_t total_page_file, uint64_t total_phys, uint64_t avail_page_file,
                                 uint64_t avail_phys) {
    swap_figures f;
    f.total = total_page_file > total_phys ? total_page_file - total_phys : 0;
    f.free = avail_page_file > avail_phys ? avail_page_file - avail_phys : 0;
    if (f.free > f.total) f.free = f.total;
    return f;
}

int check_swap_params(const item_request& request, item_result& result) {
    if (request.nparam > 2) return fail(result, "Too many parameters.");
    const char* device = get_request_param(request, 0);
    if (!is_empty(device) && !is(device, "all")) return fail(result, "Invalid first parameter.");
    return ITEM_OK;
}

int swap_size_value(const char* mode, const swap_figures& f, item_result& result) {
    // Free above the total (figures read at two moments) must not wrap "used".
    const uint64_t free = f.free > f.total ? f.total : f.free;
    if (is_empty(mode) || is(mode, "total")) {
        set_result_uint64(result, f.total);
    } else if (is(mode, "free")) {
        set_result_uint64(result, free);
    } else if (is(mode, "used")) {
        set_result_uint64(result, f.total - free);
    } else if (is(mode, "pfree")) {
        return percent(free, f.total, result);
    } else {
        return fail(result, "Invalid second parameter.");
    }
    return ITEM_OK;
}

// --- /proc text -------------------------------------------------------------

int meminfo_value(std::string_view text, std::string_view name, uint64_t* bytes) {
    while (!text.empty()) {
        const std::string_view line = next_line(text);
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
        const std::vector<std::string_view> f = fields(line.substr(name.size() + 1));
        uint64_t value = 0;
        if (f.empty() || !to_uint64(f[0], &value)) return -1;
        uint64_t unit = 1;
        if (f.size() > 1) {
            if (f[1] != "kB") return -1;
            unit = 1024;
        }
        if (value > UINT64_MAX / unit) return -1;
        *bytes = value * unit;
        return 0;
    }
    return -1;
}

int parse_proc_uptime(std::string_view text, uint64_t* seconds) {
    const std::vector<std::string_view> f = fields(next_line(text));
    if (f.empty()) return -1;
    const std::string_view whole = f[0].substr(0, f[0].find('.'));
    return !whole.empty() && to_uint64(whole, seconds) ? 0 : -1;
}

// --- system.uptime ----------------------------------------------------------

int uptime_from_counter(int rc, item_result& counter, item_result& result) {
    if (rc != ITEM_OK) return fail(result, "Cannot obtain system information.");
    const uint64_t* seconds = get_result_uint64(counter);
    if (seconds == nullptr) return fail(result, "Invalid result. Unsigned integer is expected.");
    set_result_uint64(result, *seconds);
    return ITEM_OK;
}

// --- vfs.fs.size / vfs.fs.discovery -----------------------------------------

int check_fs_size_params(const item_request& request, const char** fs, item_result& result) {
    if (request.nparam > 2) return fail(result, "Too many parameters.");
    *fs = get_request_param(request, 0);
    if (is_empty(*fs)) return fail(result, "Invalid first parameter.");
    return ITEM_OK;
}

int fs_size_value(const char* mode, uint64_t total, uint64_t free, item_result& result) {
    if (free > total) free = total;
    if (is_empty(mode) || is(mode, "total")) {
        set_result_uint64(result, total);
    } else if (is(mode, "free")) {
        set_result_uint64(result, free);
    } else if (is(mode, "used")) {
        set_result_uint64(result, total - free);
    } else if (is(mode, "pfree")) {
        return percent(free, total, result);
    } else if (is(mode, "pused")) {
        return percent(total - free, total, result);
    } else {
        return fail(result, "Invalid second parameter.");
    }
    return ITEM_OK;
}

std::string fs_discovery_document(const std::vector<fs_entry>& entries) {
    kvr_json j;
    kvr_json_init(j, 4096);
    kvr_json_add_array(j, "data");
    for (const fs_entry& e : entries) {
        kvr_json_add_object(j, nullptr);
        kvr_json_add_string(j, "{#FSNAME}", e.name.c_str(), KVR_JSON_TYPE_STRING);
        kvr_json_add_string(j, "{#FSTYPE}", e.type.c_str(), KVR_JSON_TYPE_STRING);
        kvr_json_close(j);
    }
    kvr_json_close(j);
    std::string document = j.buffer;
    kvr_json_free(j);
    return document;
}

std::string drive_root_name(std::string root) {
    if (root.size() == 3 && root[0] >= 'A' && root[0] <= 'Z' && root[1] == ':' && root[2] == '\\') root.pop_back();
    return root;
}

bool is_real_fs_type(std::string_view type) {
    static constexpr const char* pseudo[] = {
        "proc",     "sysfs",     "cgroup",      "cgroup2",   "devpts", "mqueue",  "debugfs",    "tracefs",
        "securityfs", "pstore",  "bpf",         "configfs",  "fusectl", "hugetlbfs", "autofs",  "binfmt_misc",
        "rpc_pipefs", "efivarfs", "nsfs",       "selinuxfs", "nfsd",   "rootfs",  "fuse.gvfsd-fuse", "fuse.portal",
    };
    for (const char* p : pseudo) {
        if (type == p) return false;
    }
    return !type.empty();
}

std::vector<fs_entry> parse_mountinfo(std::string_view text) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the fifth
    // field is the mount point, the first after " - " the type.
    std::vector<fs_entry> out;
    while (!text.empty()) {
        const std::string_view line = next_line(text);
        const std::vector<std::string_view> f = fields(line);
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") dash++;
        if (f.size() < 5 || dash + 1 >= f.size()) continue;
        std::string type = unescape_octal(f[dash + 1]);
        std::string name = unescape_octal(f[4]);
        // A mount point mounted over again is one file system to the caller,
        // the one mounted last; it keeps the place of its first mount.
        auto same = std::find_if(out.begin(), out.end(), [&](const fs_entry& e) { return e.name == name; });
        if (!is_real_fs_type(type)) {
            if (same != out.end()) out.erase(same);
            continue;
        }
        if (same != out.end()) {
            same->type = std::move(type);
        } else {
            out.push_back({std::move(name), std::move(type)});
        }
    }
    return out;
}

// --- net.if.* ---------------------------------------------------------------

int check_if_params(const item_request& request, const char** name, item_result& result) {
    if (request.nparam > 2) return fail(result, "Too many parameters.");
    *name = get_request_param(request, 0);
    if (is_empty(*name)) return fail(result, "Invalid first parameter.");
    return ITEM_OK;
}

const if_entry* find_interface(const if_tables& tables, const char* name) {
    for (const if_entry& e : tables.interfaces) {
        if (e.description == name) return &e;
        for (const if_address& a : tables.addresses) {
            if (a.index == e.index && a.dotted == name) return &e;
        }
    }
    return nullptr;
}

int if_counter_value(if_direction direction, const char* mode, const if_counters& c, bool wrap32,
                     item_result& result) {
    // Windows' counters are 32-bit and so are their sums; Linux counts in 64 bits.
    auto sum = [wrap32](std::initializer_list<uint64_t> values) {
        uint64_t s = 0;
        for (uint64_t v : values) s += v;
        return wrap32 ? static_cast<uint64_t>(static_cast<uint32_t>(s)) : s;
    };
    const bool in = direction == if_direction::in, out = direction == if_direction::out;
    uint64_t value = 0;
    if (is_empty(mode) || is(mode, "bytes")) {
        value = in ? c.in_octets : out ? c.out_octets : sum({c.in_octets, c.out_octets});
    } else if (is(mode, "packets")) {
        value = in    ? sum({c.in_ucast, c.in_nucast})
                : out ? sum({c.out_ucast, c.out_nucast})
                      : sum({c.in_ucast, c.in_nucast, c.out_ucast, c.out_nucast});
    } else if (is(mode, "errors")) {
        value = in ? c.in_errors : out ? c.out_errors : sum({c.in_errors, c.out_errors});
    } else if (is(mode, "dropped")) {
        value = in    ? sum({c.in_discards, c.in_unknown_protos})
                : out ? c.out_discards
                      : sum({c.in_discards, c.in_unknown_protos, c.out_discards});
    } else {
        return fail(result, "Invalid second parameter.");
    }
    set_result_uint64(result, value);
    return ITEM_OK;
}

std::string if_discovery_document(const if_tables& tables) {
    kvr_json j;
    kvr_json_init(j, 4096);
    kvr_json_add_array(j, "data");
    for (const if_entry& e : tables.interfaces) {
        kvr_json_add_object(j, nullptr);
        kvr_json_add_string(j, "{#IFNAME}", e.description.c_str(), KVR_JSON_TYPE_STRING);
        kvr_json_close(j);
    }
    kvr_json_close(j);
    std::string document = j.buffer;
    kvr_json_free(j);
    return document;
}

const char* if_type_name(uint32_t type) {
    switch (type) {
        case 1: return "Other";
        case 6: return "Ethernet";
        case 9: return "Token Ring";
        case 23: return "PPP";
        case 24: return "Software Loopback";
        case 37: return "ATM";
        case 71: return "IEEE 802.11 Wireless";
        case 131: return "Tunnel type encapsulation";
        case 144: return "IEEE 1394 Firewire";
        default: return "unknown";
    }
}

std::string if_list_text(const if_tables& tables) {
    std::string text;
    text.reserve(512);
    for (const if_entry& e : tables.interfaces) {
        const char* status = e.admin_status == 0 ? "disabled" : e.admin_status == 1 ? "enabled" : "unknown";
        append_format(text, "%-25s %-8s", if_type_name(e.type), status);
        const if_address* address = nullptr;
        for (const if_address& a : tables.addresses) {
            if (a.index == e.index) {
                address = &a;
                break;
            }
        }
        if (address != nullptr) {
            append_format(text, " %-15s", address->dotted.c_str());
        } else {
            text += " -";
        }
        append_format(text, " %s\n", e.description.c_str());
    }
    return text;
}

unsigned if_description_code_page(int major_version, unsigned oem_code_page, unsigned ansi_code_page) {
    return major_version > 5 ? oem_code_page : ansi_code_page;
}

uint32_t if_type_from_arphrd(unsigned arphrd) {
    switch (arphrd) {
        case 1: return 6;     // ARPHRD_ETHER
        case 6: return 9;     // ARPHRD_IEEE802 (token ring)
        case 19: return 37;   // ARPHRD_ATM
        case 24: return 144;  // ARPHRD_IEEE1394
        case 512: return 23;  // ARPHRD_PPP
        case 768:             // ARPHRD_TUNNEL
        case 769:             // ARPHRD_TUNNEL6
        case 776:             // ARPHRD_SIT
        case 778:             // ARPHRD_IPGRE
        case 823:             // ARPHRD_IP6GRE
        case 65534: return 131;  // ARPHRD_NONE (tun, wireguard)
        case 772: return 24;     // ARPHRD_LOOPBACK
        case 801: return 71;     // ARPHRD_IEEE80211
        default: return 1;
    }
}

int parse_proc_net_dev(std::string_view text, std::string_view name, if_counters* c) {
    // "  eth0: 1234 12 0 0 0 0 0 0 5678 34 0 0 0 0 0 0": receive bytes, packets,
    // errs, drop, fifo, frame, compressed, multicast, then the same for transmit.
    while (!text.empty()) {
        const std::string_view line = next_line(text);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::vector<std::string_view> head = fields(line.substr(0, colon));
        if (head.size() != 1 || head[0] != name) continue;
        const std::vector<std::string_view> f = fields(line.substr(colon + 1));
        uint64_t v[16] = {};
        if (f.size() < 16) return -1;
        for (int i = 0; i < 16; i++) {
            if (!to_uint64(f[i], &v[i])) return -1;
        }
        *c = if_counters{};
        c->in_octets = v[0];
        c->in_ucast = v[1];
        c->in_errors = v[2];
        c->in_discards = v[3];
        c->out_octets = v[8];
        c->out_ucast = v[9];
        c->out_errors = v[10];
        c->out_discards = v[11];
        return 0;
    }
    return -1;
}

// --- net.tcp.listen ---------------------------------------------------------

int check_tcp_listen_params(const item_request& request, uint16_t* port, item_result& result) {
    if (request.nparam > 1) return fail(result, "Too many parameters.");
    const char* text = get_request_param(request, 0);
    if (text == nullptr || parse_uint_range(text, 21, port, 0, 65535) != SUCCEED) {
        return fail(result, "Invalid first parameter.");
    }
    return ITEM_OK;
}

void parse_proc_net_tcp(std::string_view text, std::vector<uint16_t>* listen_ports) {
    // "  0: 0100007F:1F90 00000000:0000 0A ...": local address and port in hex,
    // then the remote one, then the state (0A is listening).
    next_line(text);  // the heading
    while (!text.empty()) {
        const std::vector<std::string_view> f = fields(next_line(text));
        if (f.size() < 4 || f[3] != "0A") continue;
        const size_t colon = f[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        const std::string port_text(f[1].substr(colon + 1));
        char* end = nullptr;
        const unsigned long port = std::strtoul(port_text.c_str(), &end, 16);
        if (port_text.empty() || *end != '\0' || port > 65535) continue;
        listen_ports->push_back(static_cast<uint16_t>(port));
    }
}
