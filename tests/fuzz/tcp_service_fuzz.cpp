// The service checks of net.tcp.service (ssh, smtp, ftp, pop, nntp, imap, telnet,
// ntp) against a scripted peer through a socket pair (scripted_peer.h), whose
// bytes and segment sizes come from the input.
//
// Beyond the sanitizers it checks the answer against the rules of each service,
// worked out here from the bytes the peer sent: the first banner line for ssh
// and the reply the check sent back, the validator's verdicts over the lines for
// the line services and the closing text after a match, the option answers of
// telnet byte for byte (a login prompt gives 1 when the peer then waits, and 0
// when it closes), and the order of the NTP reply checks.
//
// Input (FuzzedDataProvider): the service and its flags first, then segments:
// a length and that many bytes each. A flag puts a line longer than the line
// limit before the smtp and ftp greetings.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/net.h"
#include "kvrsysinfo/item_key.h"
#include "kvrsysinfo/item_result.h"
#include "scripted_peer.h"

namespace {

enum service { SSH, SMTP, FTP, POP, NNTP, IMAP, TELNET, NTP, SERVICE_COUNT };
const char* const names[] = {"ssh", "smtp", "ftp", "pop", "nntp", "imap", "telnet", "ntp"};

// The lines a reader of the stream hands out: ended by a line feed, without it
// and a carriage return before it, and the text after the last line feed;
// each as far as a C string reaches.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line.substr(0, line.find('\0')));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return lines;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "SSH-<1 to 6 digits>.<1 to 6 digits>-<something not blank>" on a line ended by a
// line feed, in the text as far as its first NUL.
bool ssh_banner(const std::string& received, std::string* reply) {
    const std::string text = received.substr(0, received.find('\0'));
    size_t start = 0;
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
        const std::string line = text.substr(start, lf - start);
        if (line.compare(0, 4, "SSH-") != 0) continue;
        size_t p = 4, a = p;
        while (p < line.size() && is_digit(line[p])) ++p;
        if (p == a || p - a > 6 || p >= line.size() || line[p] != '.') continue;
        const std::string major = line.substr(a, p - a);
        size_t b = ++p;
        while (p < line.size() && is_digit(line[p])) ++p;
        if (p == b || p - b > 6 || p >= line.size() || line[p] != '-') continue;
        const std::string minor = line.substr(b, p - b);
        if (std::all_of(line.begin() + static_cast<long>(p) + 1, line.end(), is_blank)) continue;
        *reply = "SSH-" + std::to_string(std::stol(major)) + "." + std::to_string(std::stol(minor)) +
                 "-kelvor_agent\r\n";
        return true;
    }
    return false;
}

enum verdict { V_MATCH, V_FAIL, V_SKIP };

verdict judge(service which, const std::string& line) {
    auto begins = [&](const char* prefix) { return line.compare(0, strlen(prefix), prefix) == 0; };
    switch (which) {
        case SMTP:
            if (!begins("220")) return V_FAIL;
            if (line.size() == 3 || line[3] == ' ' || line[3] == '\r') return V_MATCH;
            return line[3] == '-' ? V_SKIP : V_FAIL;
        case FTP: return begins("220 ") ? V_MATCH : V_SKIP;
        case POP: return begins("+OK") ? V_MATCH : V_FAIL;
        case NNTP: return begins("200") || begins("201") ? V_MATCH : V_FAIL;
        default: return begins("* OK") ? V_MATCH : V_FAIL;
    }
}

// The text and the option answers of a telnet stream.
void telnet_reference(const std::string& bytes, std::string* text, std::string* answers) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c != 255) {
            text->push_back(static_cast<char>(c));
            continue;
        }
        if (++i >= bytes.size()) break;
        const unsigned char command = static_cast<unsigned char>(bytes[i]);
        if (command == 255) {
            text->push_back(static_cast<char>(255));
            continue;
        }
        if (command < 251) continue;
        if (++i >= bytes.size()) break;
        const unsigned char option = static_cast<unsigned char>(bytes[i]);
        unsigned char reply = 0;
        switch (command) {
            case 252: reply = 254; break;                  // WONT: DONT
            case 254: reply = 252; break;                  // DONT: WONT
            case 253: reply = option == 3 ? 251 : 252; break;  // DO: WILL for suppress go-ahead, else WONT
            default: reply = option == 3 ? 253 : 254; break;   // WILL: DO for suppress go-ahead, else DONT
        }
        answers->push_back(static_cast<char>(255));
        answers->push_back(static_cast<char>(reply));
        answers->push_back(static_cast<char>(option));
    }
}

bool login_prompt(const std::string& text) {
    const size_t end = text.find_last_not_of(' ');
    return end != std::string::npos && text[end] == ':';
}

bool ntp_accepts(const std::string& reply, const std::string& request) {
    if (reply.size() != 48 || request.size() != 48) return false;
    if (reply.compare(24, 8, request, 40, 8) != 0) return false;
    const unsigned char first = static_cast<unsigned char>(reply[0]);
    if (((first >> 3) & 7) != 3 || (first & 7) != 4) return false;
    if (static_cast<unsigned char>(reply[1]) >= 16) return false;
    return reply.compare(40, 8, std::string(8, '\0')) != 0;
}

std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 32 && c < 127 && c != '\\') out.push_back(static_cast<char>(c));
        else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_EMPTY, nullptr, 0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const service which = static_cast<service>(provider.ConsumeIntegralInRange<int>(0, SERVICE_COUNT - 1));
    const uint8_t flags = provider.ConsumeIntegral<uint8_t>();
    scripted_peer peer;
    peer.take_segments(provider, 3000, 32768, which == NTP);
    if (which == NTP) {
        if (peer.datagrams.empty()) peer.datagrams.emplace_back();  // an empty one: no wait for the time limit
        if ((flags & 1) != 0) {
            // The first reply answers this request: the transmit time comes back.
            peer.answer = [](const std::string& request, std::vector<std::string>& datagrams) {
                if (datagrams.front().size() >= 32 && request.size() == 48)
                    memcpy(datagrams.front().data() + 24, request.data() + 40, 8);
            };
        }
    }
    if ((which == SMTP || which == FTP) && (flags & 0xc0) == 0xc0) {
        // A line to pass over that is longer than a line may be kept, in pieces.
        const std::string line = "220-" + std::string(70000, 'x') + "\r\n";
        peer.stream.insert(0, line);
        peer.segments.insert(peer.segments.begin(), {line.size() / 2, line.size() - line.size() / 2});
    }
    const std::string& stream = peer.stream;

    std::string telnet_text, telnet_answers;
    if (which == TELNET) telnet_reference(stream, &telnet_text, &telnet_answers);
    // A peer that waits would hold the check for its whole time limit unless a
    // prompt ends the wait; it is tried now and then, as it costs one quiet step.
    peer.waits = which == TELNET && login_prompt(telnet_text) && (flags & 0x3e) == 0x2a;

    const std::string key = std::string("net.tcp.service[") + names[which] + ",127.0.0.1]";
    item_request request;
    FUZZ_CHECK(parse_item_request(key.c_str(), &request) == 0, "parsing %s", key.c_str());
    item_result result;
    arm_peer(&peer);
    const int rc = net_tcp_service(request, result);
    arm_peer(nullptr);
    FUZZ_CHECK(peer.peer_fd != -1, "%s did not connect", names[which]);
    const uint64_t* value = get_result_uint64(result);
    FUZZ_CHECK(rc == 0 && value != nullptr && *value <= 1, "%s: result %d", names[which], rc);
    const std::string to_peer = which == NTP ? std::string() : peer.sent_by_check();
    const std::string& delivered = peer.delivered;
    const uint64_t answer = *value;

    switch (which) {
        case SSH: {
            // The banner is looked for in what the one receive of the check gave;
            // a greeting that opens with the transport's header is read as a
            // frame, and a frame that fails (too long, or cut) sends nothing.
            FUZZ_CHECK(stream.compare(0, delivered.size(), delivered) == 0, "ssh: received other bytes");
            const bool framed = delivered.compare(0, 5, std::string("KVRD\x01", 5)) == 0;
            if (to_peer.empty()) {
                FUZZ_CHECK(framed && answer == 0, "ssh: %llu and no reply for [%s]",
                           static_cast<unsigned long long>(answer), printable(stream).c_str());
                break;
            }
            std::string reply;
            const bool found =
                ssh_banner(framed ? delivered.substr(std::min<size_t>(13, delivered.size())) : delivered, &reply);
            FUZZ_CHECK(answer == (found ? 1u : 0u), "ssh: %llu for [%s] received of [%s]",
                       static_cast<unsigned long long>(answer), printable(delivered).c_str(),
                       printable(stream).c_str());
            FUZZ_CHECK(to_peer == (found ? reply : std::string("0\n")), "ssh: sent [%s] for [%s]",
                       printable(to_peer).c_str(), printable(delivered).c_str());
            break;
        }
        case TELNET:
            FUZZ_CHECK(to_peer == telnet_answers, "telnet: answered [%s] to [%s], not [%s]",
                       printable(to_peer).c_str(), printable(stream).c_str(), printable(telnet_answers).c_str());
            FUZZ_CHECK(answer == (peer.waits ? 1u : 0u), "telnet: %llu for [%s]%s",
                       static_cast<unsigned long long>(answer), printable(stream).c_str(),
                       peer.waits ? " from a peer that waits" : "");
            break;
        case NTP:
        {
            std::vector<std::string> replies = peer.datagrams;
            if (peer.answer) peer.answer(peer.request, replies);
            FUZZ_CHECK(answer == (ntp_accepts(replies.front(), peer.request) ? 1u : 0u),
                       "ntp: %llu for the reply [%s] to [%s]", static_cast<unsigned long long>(answer),
                       printable(replies.front()).c_str(), printable(peer.request).c_str());
        }
            break;
        default: {
            verdict v = V_FAIL;
            for (const std::string& line : lines_of(stream))
                if ((v = judge(which, line)) != V_SKIP) break;
            const bool matched = v == V_MATCH;
            FUZZ_CHECK(answer == (matched ? 1u : 0u), "%s: %llu for [%s]", names[which],
                       static_cast<unsigned long long>(answer), printable(stream).c_str());
            const std::string closing = which == IMAP ? "a1 LOGOUT\r\n" : "QUIT\r\n";
            FUZZ_CHECK(to_peer == (matched ? closing : std::string()), "%s: sent [%s]", names[which],
                       printable(to_peer).c_str());
            break;
        }
    }
    peer.reset();
    return 0;
}
