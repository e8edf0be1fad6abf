// The log file reader over a file of any content, from any starting position,
// in a few encodings, with a few patterns.
//
// Beyond the sanitizers it checks that the records of a file without an
// encoding are its lines as a plain split gives them, and that reading in
// pieces gives the same records as reading at once: one call with ample budgets is the reference; then the
// same file is read again from the same start in calls with budgets of one to a
// few records, a sink that refuses some values (the position must stay before a
// refused record, so that it is sent by a later call), and the file written in
// parts that end after a record. Both ways must send the same values with the
// same positions and end at the same position, with the same flags. Every
// position sent lies after the one before and within the file.
//
// Input (FuzzedDataProvider): from the end the choices (encoding, pattern, start,
// a long first record, budgets and refusals as they are needed); the file's
// bytes from the front.
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kelvor_agent/logfiles/logfiles.h"
#include "kvrlog/log.h"

namespace {

const char* const encodings[] = {"", "UTF-8", "ISO-8859-1", "UTF-16", "UTF-16BE", "UTF-32", "UTF-32BE", "CP1251"};
// Plain text (the substring search), expressions, an output template with a
// group, and one that matches every record.
const char* const patterns[] = {"", "a", "b", "^a", "[0-9]+", "a|b$", "(b)c"};
const char* const templates[] = {"", "\\1", "", "", "<\\0>", "", "\\1"};

struct sent {
    std::string value;
    uint64_t position;
    bool operator==(const sent&) const = default;
};

struct recording_sink {
    std::vector<sent> values;
    FuzzedDataProvider* refusals = nullptr;  // null: store everything
    int refused = 0;
};

int record(void* context, const log_record& sent_record) {
    auto* sink = static_cast<recording_sink*>(context);
    if (sink->refusals != nullptr && sink->refusals->remaining_bytes() > 0 && sink->refusals->ConsumeBool()) {
        ++sink->refused;
        return -1;
    }
    sink->values.push_back({sent_record.value, sent_record.lastlogsize});
    return 0;
}

struct reading {
    uint64_t position;
    unsigned char start_at_end = 0;
    int in_long_record = 0;
    int incomplete = 0;
};

std::string file_name;

void write_file(const std::string& content, size_t size) {
    const int fd = open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd != -1, "opening %s", file_name.c_str());
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, content.data() + done, size - done);
        FUZZ_CHECK(n > 0, "writing %s", file_name.c_str());
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// One call as the active check makes it; the result must be a success, as
// nothing fails with a readable regular file.
void read_once(reading& r, recording_sink& sink, const char* encoding, const char* pattern, const char* output,
               int analyse, int send) {
    std::string error;
    log_position position;
    position.lastlogsize = r.position;
    position.start_at_end = r.start_at_end;
    position.in_long_record = r.in_long_record;
    log_reading how;
    how.options.encoding = encoding;
    how.options.pattern = pattern;
    how.options.output_template = output;
    how.analyse_budget = analyse;
    how.send_budget = send;
    how.sink = log_value_sink{record, &sink};
    const int rc = process_log(file_name.c_str(), position, false, &r.incomplete, how, &error);
    r.position = position.lastlogsize;
    r.start_at_end = position.start_at_end;
    r.in_long_record = position.in_long_record;
    FUZZ_CHECK(rc == 0, "process_log failed: %s", error.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_open(LOG_TYPE_CONSOLE, LOG_LEVEL_EMPTY, nullptr, 0, nullptr);
    // In memory where there is such a file system: a disk file system may flush a
    // file that is truncated and written again, thousands of times a second here.
    const char* dir = getenv("TMPDIR");
    if (access("/dev/shm", W_OK) == 0) dir = "/dev/shm";
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/log_reader_fuzz.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd == -1) return 1;
    close(fd);
    file_name = name.data();
    atexit([] { unlink(file_name.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider choices(data, size);
    const char* encoding = choices.PickValueInArray(encodings);
    const size_t pattern_choice = choices.ConsumeIntegralInRange<size_t>(0, std::size(patterns) - 1);
    const char* pattern = patterns[pattern_choice];
    const char* output = templates[pattern_choice];
    // Now and then, without a conversion: a quarter of a megabyte costs.
    const bool long_record = *encoding == '\0' && choices.ConsumeIntegralInRange<int>(0, 63) == 0;
    const uint16_t start_choice = choices.ConsumeIntegral<uint16_t>();
    // The file's bytes: what the choices left, taken from the front.
    const size_t content_size = std::min<size_t>(choices.remaining_bytes() / 2, 512);
    std::string content = choices.ConsumeBytesAsString(content_size);
    if (long_record) {
        // A first record longer than the read buffer, so that its tail is skipped.
        content.insert(0, std::string(LOG_READ_BUFFER_SIZE + start_choice % 64, 'a'));
    }
    const uint64_t start = start_choice % (content.size() + 8);  // past the end too: a shrunken file

    // At once.
    write_file(content, content.size());
    recording_sink whole;
    reading at_once{start};
    read_once(at_once, whole, encoding, pattern, output, 1 << 20, 1 << 20);
    uint64_t previous = 0;
    for (const sent& s : whole.values) {
        FUZZ_CHECK(s.position > previous && s.position <= content.size(),
                   "position %" PRIu64 " after %" PRIu64 " in a file of %zu bytes", s.position, previous,
                   content.size());
        previous = s.position;
    }
    FUZZ_CHECK(at_once.position <= content.size(), "ended at %" PRIu64 " of %zu", at_once.position, content.size());
    FUZZ_CHECK(whole.values.empty() || whole.values.back().position <= at_once.position,
               "ended at %" PRIu64 " before the last value sent", at_once.position);

    // Without an encoding and with the empty pattern every record is sent as it
    // stands: what a plain split of the bytes gives, each record up to its first
    // NUL, with the position after its line end (CR LF as one).
    if (*encoding == '\0' && *pattern == '\0' && !long_record) {
        std::vector<sent> records;
        size_t at = start <= content.size() ? start : 0;
        for (size_t i = at; i < content.size(); ++i) {
            if (content[i] != '\n' && content[i] != '\r') continue;
            const size_t after = content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n' ? i + 2 : i + 1;
            const std::string record = content.substr(at, i - at);
            records.push_back({record.substr(0, record.find('\0')), after});
            at = after;
            i = after - 1;
        }
        FUZZ_CHECK(whole.values == records, "%zu values sent for %zu records", whole.values.size(), records.size());
        FUZZ_CHECK(at_once.position == (records.empty() ? (start <= content.size() ? start : 0) : records.back().position),
                   "ended at %" PRIu64 " after the last record", at_once.position);
    }

    // In pieces: the file grows to the positions after values sent, chosen by the
    // input, then to its whole size.
    std::vector<uint64_t> growth;
    for (const sent& s : whole.values)
        if (s.position > start && choices.remaining_bytes() > 0 && choices.ConsumeIntegralInRange<int>(0, 3) == 0)
            growth.push_back(s.position);
    growth.push_back(content.size());
    recording_sink pieces;
    pieces.refusals = &choices;
    reading piecemeal{start};
    // Unless the start lies past the end of the first part of the file, which the
    // reader takes for a truncation, not a file that grows.
    if (growth.front() < start) growth.assign(1, content.size());
    const size_t bound = 4 * (content.size() + 4);
    for (uint64_t part : growth) {
        write_file(content, static_cast<size_t>(part));
        for (size_t calls = 0;; ++calls) {
            FUZZ_CHECK(calls < bound, "no end after %zu calls", calls);
            const reading before = piecemeal;
            const size_t values = pieces.values.size();
            const int refused = pieces.refused;
            const int analyse = choices.ConsumeIntegralInRange<int>(1, 6);
            const int send = choices.ConsumeIntegralInRange<int>(1, 4);
            read_once(piecemeal, pieces, encoding, pattern, output, analyse, send);
            if (piecemeal.position == before.position && piecemeal.in_long_record == before.in_long_record &&
                pieces.values.size() == values && pieces.refused == refused)
                break;
        }
    }
    FUZZ_CHECK(pieces.values == whole.values, "%zu values in pieces, %zu at once (first difference at %zu)",
               pieces.values.size(), whole.values.size(),
               static_cast<size_t>(std::mismatch(pieces.values.begin(), pieces.values.end(), whole.values.begin(),
                                                 whole.values.end())
                                       .first -
                                   pieces.values.begin()));
    FUZZ_CHECK(piecemeal.position == at_once.position && piecemeal.incomplete == at_once.incomplete &&
                   piecemeal.in_long_record == at_once.in_long_record,
               "in pieces: position %" PRIu64 ", incomplete %d, long %d; at once: %" PRIu64 ", %d, %d",
               piecemeal.position, piecemeal.incomplete, piecemeal.in_long_record, at_once.position,
               at_once.incomplete, at_once.in_long_record);
    return 0;
}
