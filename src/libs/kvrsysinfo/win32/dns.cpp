// The DNS items on Windows: DnsQuery_W, with the item's server as the only
// server when one is given.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <windns.h>

#include "kvrbase/wide.h"
#include "kvrsysinfo/common/net.h"

namespace {

std::string narrow(const wchar_t* text) { return text == nullptr ? std::string() : wide_to_utf8(text); }

void read_record(const DNS_RECORDW& r, dns_record* out) {
    out->owner = narrow(r.pName);
    out->type = r.wType;
    switch (r.wType) {
        case DNS_TYPE_A: {
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&r.Data.A.IpAddress);
            char text[16];
            snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            out->strings.push_back(text);
            break;
        }
        case DNS_TYPE_NS: case DNS_TYPE_MD: case DNS_TYPE_MF: case DNS_TYPE_CNAME: case DNS_TYPE_MB:
        case DNS_TYPE_MG: case DNS_TYPE_MR: case DNS_TYPE_PTR:
            out->names.push_back(narrow(r.Data.PTR.pNameHost));
            break;
        case DNS_TYPE_SOA:
            out->names.push_back(narrow(r.Data.SOA.pNamePrimaryServer));
            out->names.push_back(narrow(r.Data.SOA.pNameAdministrator));
            out->numbers = {static_cast<uint32_t>(r.Data.SOA.dwSerialNo), static_cast<uint32_t>(r.Data.SOA.dwRefresh),
                            static_cast<uint32_t>(r.Data.SOA.dwRetry), static_cast<uint32_t>(r.Data.SOA.dwExpire),
                            static_cast<uint32_t>(r.Data.SOA.dwDefaultTtl)};
            break;
        case DNS_TYPE_NULL:
            out->numbers.push_back(static_cast<uint32_t>(r.Data.Null.dwByteCount));
            break;
        case DNS_TYPE_HINFO:
        case DNS_TYPE_TEXT:
            for (DWORD i = 0; i < r.Data.TXT.dwStringCount; i++) out->strings.push_back(narrow(r.Data.TXT.pStringArray[i]));
            break;
        case DNS_TYPE_MINFO:
            out->names.push_back(narrow(r.Data.MINFO.pNameMailbox));
            out->names.push_back(narrow(r.Data.MINFO.pNameErrorsMailbox));
            break;
        case DNS_TYPE_MX:
            out->numbers.push_back(r.Data.MX.wPreference);
            out->names.push_back(narrow(r.Data.MX.pNameExchange));
            break;
        case DNS_TYPE_SRV:
            out->numbers = {r.Data.SRV.wPriority, r.Data.SRV.wWeight, r.Data.SRV.wPort};
            out->names.push_back(narrow(r.Data.SRV.pNameTarget));
            break;
        default:
            break;
    }
}

}  // namespace

int dns_query(const dns_request& request, std::vector<dns_record>* records, int* status) {
    const std::string& server = request.server;
    const std::string& zone = request.zone;
    const int type = request.type;
    IP4_ARRAY servers{};
    PIP4_ARRAY extra = nullptr;
    if (!server.empty()) {
        IN_ADDR address{};
        if (inet_pton(AF_INET, server.c_str(), &address) == 1) {
            servers.AddrCount = 1;
            servers.AddrArray[0] = address.S_un.S_addr;
            extra = &servers;
        } else {
            // A server that cannot be named to the resolver must not turn into a
            // query to the host's own resolvers.
            *status = ERROR_INVALID_PARAMETER;
            return -1;
        }
    }
    PDNS_RECORD list = nullptr;
    DNS_STATUS rc = DnsQuery_W(utf8_to_wide(zone).c_str(), static_cast<WORD>(type), DNS_QUERY_STANDARD, extra, &list,
                               nullptr);
    if (rc == 0) {
        for (PDNS_RECORD r = list; r != nullptr; r = r->pNext) {
            if (r->Flags.S.Section != DnsSectionAnswer) continue;
            dns_record record;
            read_record(*reinterpret_cast<const DNS_RECORDW*>(r), &record);
            records->push_back(std::move(record));
        }
    }
    if (list != nullptr) DnsRecordListFree(list, DnsFreeRecordList);
    if (rc != 0) {
        *status = static_cast<int>(rc);
        return -1;
    }
    return 0;
}
