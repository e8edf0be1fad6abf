// Interfaces from GetIfTable, GetIfEntry and GetIpAddrTable (descriptions in
// the OEM or ANSI code page), with the 64-bit counters of GetIfEntry2 where
// the system has it; TCP listeners from GetTcpTable.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <vector>

#include "kvrbase/error_text.h"
#include "kvrcommon/encoding.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/host_items.h"

namespace {

// One table: first with room for one entry, then with the size the platform
// asks for. A table that grows between two calls (connections opened in
// between, by the thousand on a busy host) asks again with room to spare, a
// bounded number of times. NO_ERROR or the status.
template <typename Table, typename Call>
DWORD fetch_table(std::vector<unsigned char>* buffer, Call call) {
    ULONG size = sizeof(Table);
    buffer->assign(size, 0);
    DWORD status = call(reinterpret_cast<Table*>(buffer->data()), &size);
    for (int attempt = 0; attempt < 8 && status == ERROR_INSUFFICIENT_BUFFER; attempt++) {
        size += size / 4 + 64 * sizeof(Table);
        buffer->assign(size, 0);
        status = call(reinterpret_cast<Table*>(buffer->data()), &size);
    }
    return status;
}

// Chosen once per process: the OEM code page from Windows 6 on, else ANSI.
unsigned description_code_page() {
    static std::atomic<unsigned> chosen{0};
    unsigned cp = chosen.load();
    if (cp == 0) {
        const DWORD version = GetVersion();
        cp = if_description_code_page(static_cast<int>(version & 0xFF), GetOEMCP(), GetACP());
        chosen.store(cp);
    }
    return cp;
}

std::string description_text(const MIB_IFROW& row) {
    size_t length = 0;
    while (length < row.dwDescrLen && length < sizeof row.bDescr && row.bDescr[length] != 0) length++;
    std::string text;
    const char* bytes = reinterpret_cast<const char*>(row.bDescr);
    if (code_page_to_utf8(description_code_page(), bytes, length, &text) != 0) text.assign(bytes, length);
    return text;
}

// GetIfEntry2, looked up once: Windows 6 and later have it. At 10 Gbit/s the
// 32-bit octet counters of GetIfEntry wrap every 3.4 seconds.
using get_if_entry2_fn = DWORD(WINAPI*)(MIB_IF_ROW2* row);
get_if_entry2_fn if_entry2_function() {
    static const get_if_entry2_fn function = reinterpret_cast<get_if_entry2_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"iphlpapi.dll"), "GetIfEntry2")));
    return function;
}

void copy_counters(const MIB_IFROW& row, if_counters* c) {
    c->in_octets = row.dwInOctets;
    c->in_ucast = row.dwInUcastPkts;
    c->in_nucast = row.dwInNUcastPkts;
    c->in_discards = row.dwInDiscards;
    c->in_errors = row.dwInErrors;
    c->in_unknown_protos = row.dwInUnknownProtos;
    c->out_octets = row.dwOutOctets;
    c->out_ucast = row.dwOutUcastPkts;
    c->out_nucast = row.dwOutNUcastPkts;
    c->out_discards = row.dwOutDiscards;
    c->out_errors = row.dwOutErrors;
}

// The 64-bit figures of one interface; false leaves the 32-bit ones.
bool copy_counters64(get_if_entry2_fn get_if_entry2, DWORD index, if_counters* c) {
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = index;
    if (get_if_entry2(&row) != NO_ERROR) return false;
    c->in_octets = row.InOctets;
    c->in_ucast = row.InUcastPkts;
    c->in_nucast = row.InNUcastPkts;
    c->in_discards = row.InDiscards;
    c->in_errors = row.InErrors;
    c->in_unknown_protos = row.InUnknownProtos;
    c->out_octets = row.OutOctets;
    c->out_ucast = row.OutUcastPkts;
    c->out_nucast = row.OutNUcastPkts;
    c->out_discards = row.OutDiscards;
    c->out_errors = row.OutErrors;
    return true;
}

std::string dotted(DWORD address) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

if_table_failure read_if_tables(if_tables* tables, bool with_addresses, std::string* error_text) {
    std::vector<unsigned char> address_buffer, if_buffer;
    const get_if_entry2_fn get_if_entry2 = if_entry2_function();
    tables->wrap32 = get_if_entry2 == nullptr;
    if (with_addresses) {
        const DWORD status = fetch_table<MIB_IPADDRTABLE>(
            &address_buffer, [](MIB_IPADDRTABLE* t, ULONG* size) { return GetIpAddrTable(t, size, FALSE); });
        if (status != NO_ERROR) {
            *error_text = system_error_text(status);
            log_write(LOG_LEVEL_DEBUG, "GetIpAddrTable failed with error: %s", error_text->c_str());
            return if_table_failure::addresses;
        }
        const auto* t = reinterpret_cast<const MIB_IPADDRTABLE*>(address_buffer.data());
        for (DWORD i = 0; i < t->dwNumEntries; i++) {
            tables->addresses.push_back({t->table[i].dwIndex, dotted(t->table[i].dwAddr)});
        }
    }
    const DWORD status =
        fetch_table<MIB_IFTABLE>(&if_buffer, [](MIB_IFTABLE* t, ULONG* size) { return GetIfTable(t, size, FALSE); });
    if (status != NO_ERROR) {
        *error_text = system_error_text(status);
        log_write(LOG_LEVEL_DEBUG, "GetIfTable failed with error: %s", error_text->c_str());
        return if_table_failure::interfaces;
    }
    const auto* t = reinterpret_cast<const MIB_IFTABLE*>(if_buffer.data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
        MIB_IFROW row{};
        row.dwIndex = t->table[i].dwIndex;
        const DWORD entry_status = GetIfEntry(&row);
        if (entry_status != NO_ERROR) {
            log_write(LOG_LEVEL_DEBUG, "GetIfEntry failed with error: %s", system_error_text(entry_status));
            continue;
        }
        if_entry e;
        e.index = row.dwIndex;
        e.description = description_text(row);
        e.type = row.dwType;
        e.admin_status = row.dwAdminStatus;
        if (get_if_entry2 == nullptr || !copy_counters64(get_if_entry2, row.dwIndex, &e.counters))
            copy_counters(row, &e.counters);
        tables->interfaces.push_back(std::move(e));
    }
    return if_table_failure::none;
}

bool read_if_candidates(const char*, if_tables* tables, std::string* error_text) {
    // The interface table holds no names to ask for: every row is read.
    return read_if_tables(tables, true, error_text) == if_table_failure::none;
}

int read_tcp_listen_ports(std::vector<uint16_t>* ports, std::string* error_text) {
    std::vector<unsigned char> buffer;
    const DWORD status =
        fetch_table<MIB_TCPTABLE>(&buffer, [](MIB_TCPTABLE* t, ULONG* size) { return GetTcpTable(t, size, TRUE); });
    if (status != NO_ERROR) {
        *error_text = system_error_text(status);
        log_write(LOG_LEVEL_DEBUG, "GetTcpTable failed with error: %s", error_text->c_str());
        return -1;
    }
    const auto* t = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
        if (t->table[i].dwState == MIB_TCP_STATE_LISTEN) {
            ports->push_back(ntohs(static_cast<u_short>(t->table[i].dwLocalPort)));
        }
    }
    return 0;
}
