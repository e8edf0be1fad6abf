// A DNS server's answer as the DNS items read it: any message through
// parse_dns_answer, then the records into the item's text. The message is placed
// so that it ends where an unmapped page begins: the resolver library is not
// instrumented, so an over-read shows as a fault there.
//
// Beyond the sanitizers it checks that a success gives one record per answer,
// each with its owner and with the data its type carries (an A record's address
// reads back as one, SOA has two names and five figures, MX a preference and a
// name, SRV three figures and a name, strings of at most 255 bytes), that every
// figure is the one in that record's own data (found by a walk of the message of
// this target's own), and that the
// formatted text keeps its limit, has no line end at its end, and holds a line
// for each record, in order, that opens with its owner and type in their columns
// (as far as the limit lets it).
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kvrsysinfo/common/net.h"

namespace {

unsigned char* area = nullptr;  // readable pages followed by one that is not
size_t area_size = 0;

// The data of each answer record as the wire format lays it out, found by a
// walk of its own: the figures a record reports must be read from there.
struct wire_record {
    int type = 0;
    size_t data = 0, length = 0;  // offset and length of the record data
};

// The end of the name at `at` as it stands in place (labels up to a zero one, or
// up to a pointer), or 0 when it runs past `end`.
size_t skip_name(const uint8_t* m, size_t at, size_t end) {
    while (at < end) {
        const uint8_t label = m[at];
        if (label == 0) return at + 1;
        if ((label & 0xc0) == 0xc0) return at + 2 <= end ? at + 2 : 0;
        at += 1 + label;
    }
    return 0;
}

bool answers_of(const uint8_t* m, size_t size, std::vector<wire_record>* out) {
    if (size < 12) return false;
    const unsigned questions = unsigned{m[4]} << 8 | m[5], answers = unsigned{m[6]} << 8 | m[7];
    size_t at = 12;
    for (unsigned i = 0; i < questions; ++i) {
        if ((at = skip_name(m, at, size)) == 0 || at + 4 > size) return false;
        at += 4;
    }
    for (unsigned i = 0; i < answers; ++i) {
        if ((at = skip_name(m, at, size)) == 0 || at + 10 > size) return false;
        wire_record r;
        r.type = m[at] << 8 | m[at + 1];
        r.length = size_t{m[at + 8]} << 8 | m[at + 9];
        r.data = at + 10;
        if (r.data + r.length > size) return false;
        out->push_back(r);
        at = r.data + r.length;
    }
    return true;
}

uint32_t be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    area_size = 17 * page;  // the largest message of 64 KiB and a guard page
    void* p = mmap(nullptr, area_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 1;
    area = static_cast<unsigned char*>(p);
    return mprotect(area + area_size - page, page, PROT_NONE);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > area_size - page) return 0;
    unsigned char* message = area + (area_size - page) - size;
    memcpy(message, data, size);

    std::vector<dns_record> records;
    const int rc = parse_dns_answer(message, size, &records);
    if (rc != 0) return 0;
    const unsigned answers = size >= 8 ? (unsigned{data[6]} << 8 | data[7]) : 0;
    FUZZ_CHECK(!records.empty() && records.size() == answers, "%zu records of %u answers", records.size(), answers);
    for (const dns_record& r : records) {
        FUZZ_CHECK(!r.owner.empty(), "a record without its owner");
        switch (r.type) {
            case 1: {
                in_addr address;
                FUZZ_CHECK(r.strings.size() == 1 && inet_pton(AF_INET, r.strings[0].c_str(), &address) == 1,
                           "an A record of %zu strings", r.strings.size());
                break;
            }
            case 6:
                FUZZ_CHECK(r.names.size() == 2 && r.numbers.size() == 5, "SOA: %zu names, %zu figures",
                           r.names.size(), r.numbers.size());
                break;
            case 14:
                FUZZ_CHECK(r.names.size() == 2, "MINFO: %zu names", r.names.size());
                break;
            case 15:
                FUZZ_CHECK(r.names.size() == 1 && r.numbers.size() == 1 && r.numbers[0] <= 0xffff,
                           "MX: %zu names, %zu figures", r.names.size(), r.numbers.size());
                break;
            case 33:
                FUZZ_CHECK(r.names.size() == 1 && r.numbers.size() == 3, "SRV: %zu names, %zu figures",
                           r.names.size(), r.numbers.size());
                break;
            case 13:
            case 16:
                for (const std::string& s : r.strings) FUZZ_CHECK(s.size() <= 255, "a string of %zu bytes", s.size());
                break;
            default: break;
        }
    }

    // Each figure read from within its own record's data.
    std::vector<wire_record> wire;
    FUZZ_CHECK(answers_of(data, size, &wire) && wire.size() == records.size(), "a message read that does not hold "
               "its %zu answers", records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const dns_record& r = records[i];
        const wire_record& w = wire[i];
        const uint8_t* d = data + w.data;
        const size_t end = w.data + w.length;
        FUZZ_CHECK(r.type == w.type, "record %zu of type %d, the wire says %d", i, r.type, w.type);
        if (r.type == 1) {
            char dotted[16];
            snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", d[0], d[1], d[2], d[3]);
            FUZZ_CHECK(w.length >= 4 && r.strings[0] == dotted, "A [%s] from %zu bytes", r.strings[0].c_str(), w.length);
        } else if (r.type == 6) {
            const size_t figures = skip_name(data, skip_name(data, w.data, end), end);
            FUZZ_CHECK(figures != 0 && figures + 20 <= end, "SOA figures past the record's %zu bytes", w.length);
            for (int k = 0; k < 5; ++k)
                FUZZ_CHECK(r.numbers[k] == be(data + figures + 4 * k, 4), "SOA figure %d: %u", k, r.numbers[k]);
        } else if (r.type == 15) {
            FUZZ_CHECK(w.length >= 3 && r.numbers[0] == be(d, 2), "MX preference %u", r.numbers[0]);
        } else if (r.type == 33) {
            for (int k = 0; k < 3; ++k)
                FUZZ_CHECK(w.length >= 7 && r.numbers[k] == be(d + 2 * k, 2), "SRV figure %d: %u", k, r.numbers[k]);
        } else if (r.type == 10) {
            FUZZ_CHECK(r.numbers.size() == 1 && r.numbers[0] == w.length, "NULL length %u of %zu",
                       r.numbers.empty() ? 0 : r.numbers[0], w.length);
        }
    }

    std::string text;
    FUZZ_CHECK(format_dns_records(records, &text), "records with owners not formatted");
    FUZZ_CHECK(text.size() <= 2047, "%zu bytes of record text", text.size());
    FUZZ_CHECK(text.empty() || text.back() != '\n', "the text ends in a line end");
    // Each record's line opens with its owner and type in their columns, in
    // order, as far as the text reaches (a string of the data may hold a line
    // feed of its own).
    size_t at = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const dns_record& r = records[i];
        char type[64];
        snprintf(type, sizeof(type), " %-8s", dns_type_name(r.type).c_str());
        const std::string owner = r.owner.size() < 20 ? r.owner + std::string(20 - r.owner.size(), ' ') : r.owner;
        const std::string head = (i == 0 ? "" : "\n") + owner + type;
        const size_t found = text.find(head, at);
        if (found == std::string::npos) {
            // Only the limit may have cut it off (and the line end before it).
            FUZZ_CHECK(text.size() >= 2046,
                       "no line for the record of [%s] type %d in [%s]", r.owner.c_str(), r.type, text.c_str());
            break;
        }
        FUZZ_CHECK(i > 0 || found == 0, "the text opens with [%.40s], not the first record", text.c_str());
        at = found + head.size();
    }
    return 0;
}
