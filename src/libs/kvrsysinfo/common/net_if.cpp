// net.if.*, net.tcp.listen: the platform reads its tables, these handlers judge them.
#include "kvrsysinfo/common/host_items.h"

#include <algorithm>

#include "kvrbase/str.h"

namespace {

int if_counter_item(if_direction direction, const item_request& request, item_result& result) {
    const char* name = nullptr;
    if (check_if_params(request, &name, result) != ITEM_OK) return ITEM_FAIL;
    if_tables tables;
    std::string error;
    const if_entry* entry = nullptr;
    if (read_if_candidates(name, &tables, &error)) entry = find_interface(tables, name);
    if (entry == nullptr) {
        set_result_message(result, "Cannot obtain network interface information.");
        return ITEM_FAIL;
    }
    return if_counter_value(direction, get_request_param(request, 1), entry->counters, tables.wrap32, result);
}

}  // namespace

int net_if_in(const item_request& request, item_result& result) {
    return if_counter_item(if_direction::in, request, result);
}

int net_if_out(const item_request& request, item_result& result) {
    return if_counter_item(if_direction::out, request, result);
}

int net_if_total(const item_request& request, item_result& result) {
    return if_counter_item(if_direction::total, request, result);
}

int net_if_discovery(const item_request&, item_result& result) {
    if_tables tables;
    std::string error;
    if (read_if_tables(&tables, false, &error) != if_table_failure::none) {
        set_result_message(result, format_string("Cannot obtain system information: %s", error.c_str()));
        return ITEM_FAIL;
    }
    set_result_string(result, if_discovery_document(tables));
    return ITEM_OK;
}

int net_if_list(const item_request&, item_result& result) {
    if_tables tables;
    std::string error;
    switch (read_if_tables(&tables, true, &error)) {
        case if_table_failure::addresses:
            set_result_message(result, format_string("Cannot obtain IP address information: %s", error.c_str()));
            return ITEM_FAIL;
        case if_table_failure::interfaces:
            set_result_message(result,
                               format_string("Cannot obtain network interface information: %s", error.c_str()));
            return ITEM_FAIL;
        case if_table_failure::none:
            break;
    }
    set_result_text(result, if_list_text(tables));
    return ITEM_OK;
}

int net_tcp_listen(const item_request& request, item_result& result) {
    uint16_t port = 0;
    if (check_tcp_listen_params(request, &port, result) != ITEM_OK) return ITEM_FAIL;
    std::vector<uint16_t> ports;
    std::string error;
    if (read_tcp_listen_ports(&ports, &error) != 0) {
        set_result_message(result, format_string("Cannot obtain system information: %s", error.c_str()));
        return ITEM_FAIL;
    }
    set_result_uint64(result, std::find(ports.begin(), ports.end(), port) != ports.end() ? 1 : 0);
    return ITEM_OK;
}
