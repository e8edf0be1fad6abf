// Linux side of the text encodings: code pages through iconv by the name of the same
// character set (code page 0 is the character set of the environment's locale), and
// plain descriptors opened close-on-exec.
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kvrcommon/encoding.h"

namespace {

struct iconv_name_row {
    unsigned code_page;
    const char* iconv_name;
};

// Only character sets that glibc's iconv holds under the same definition as the
// Windows code page; the others are passed on unconverted.
const iconv_name_row iconv_names[] = {
    {37, "IBM037"},       {437, "IBM437"},     {500, "IBM500"},     {708, "ASMO-708"},   {737, "CP737"},
    {775, "CP775"},       {850, "IBM850"},     {852, "IBM852"},     {855, "IBM855"},     {857, "IBM857"},
    {858, "IBM858"},      {860, "IBM860"},     {861, "IBM861"},     {862, "IBM862"},     {863, "IBM863"},
    {864, "IBM864"},      {865, "IBM865"},     {866, "CP866"},      {869, "IBM869"},     {870, "IBM870"},
    {874, "CP874"},       {875, "IBM875"},     {932, "CP932"},      {936, "CP936"},      {949, "CP949"},
    {950, "CP950"},       {1026, "IBM1026"},   {1047, "IBM1047"},   {1140, "IBM1140"},   {1141, "IBM1141"},
    {1142, "IBM1142"},    {1143, "IBM1143"},   {1144, "IBM1144"},   {1145, "IBM1145"},   {1146, "IBM1146"},
    {1147, "IBM1147"},    {1148, "IBM1148"},   {1149, "IBM1149"},   {1250, "CP1250"},    {1251, "CP1251"},
    {1252, "CP1252"},     {1253, "CP1253"},    {1254, "CP1254"},    {1255, "CP1255"},    {1256, "CP1256"},
    {1257, "CP1257"},     {1258, "CP1258"},    {1361, "JOHAB"},     {10000, "MACINTOSH"}, {10007, "MAC-CYRILLIC"},
    {10017, "MAC-UK"},    {10029, "MAC-CENTRALEUROPE"}, {10079, "MAC-IS"}, {20106, "DIN_66003"},
    {20107, "SEN_850200_B"}, {20108, "NS_4551-1"}, {20127, "ASCII"}, {20273, "IBM273"}, {20277, "IBM277"},
    {20278, "IBM278"},    {20280, "IBM280"},   {20284, "IBM284"},   {20285, "IBM285"},   {20290, "IBM290"},
    {20297, "IBM297"},    {20420, "IBM420"},   {20423, "IBM423"},   {20424, "IBM424"},   {20866, "KOI8-R"},
    {20871, "IBM871"},    {20932, "EUC-JP"},   {21025, "IBM1025"},  {21866, "KOI8-U"},   {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"}, {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"}, {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {38598, "ISO-8859-8"}, {50220, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"}, {51932, "EUC-JP"}, {51936, "EUC-CN"},  {51949, "EUC-KR"},   {54936, "GB18030"},
    {65000, "UTF-7"},     {65001, "UTF-8"},
};

const char* iconv_name_of(unsigned code_page) {
    if (code_page == 0) {
        // The environment's character set, read without touching the process locale.
        static const std::string ansi = [] {
            std::string name = "UTF-8";
            locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
            if (loc != static_cast<locale_t>(0)) {
                const char* codeset = nl_langinfo_l(CODESET, loc);
                if (codeset != nullptr && *codeset != '\0') name = codeset;
                freelocale(loc);
            }
            return name;
        }();
        return ansi.c_str();
    }
    for (const auto& row : iconv_names)
        if (row.code_page == code_page) return row.iconv_name;
    return nullptr;
}

// One open converter per thread, kept for the last code page: a log file is read
// record by record in one encoding.
struct cached_converter {
    unsigned code_page = ~0u;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    ~cached_converter() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
};

thread_local cached_converter converter;

iconv_t converter_for(unsigned code_page) {
    if (converter.code_page == code_page) return converter.cd;
    const char* name = iconv_name_of(code_page);
    if (name == nullptr) return reinterpret_cast<iconv_t>(-1);
    iconv_t cd = iconv_open("UTF-8", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
    if (converter.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(converter.cd);
    converter.code_page = code_page;
    converter.cd = cd;
    return cd;
}

}  // namespace

int code_page_to_utf8(unsigned code_page, const char* in, size_t in_size, std::string* out) {
    iconv_t cd = converter_for(code_page);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state

    out->clear();
    char chunk[4096];
    char* src = const_cast<char*>(in);
    size_t left = in_size;
    while (left > 0) {
        char* dst = chunk;
        size_t room = sizeof(chunk);
        size_t rc = iconv(cd, &src, &left, &dst, &room);
        int error = rc == static_cast<size_t>(-1) ? errno : 0;
        out->append(chunk, static_cast<size_t>(dst - chunk));
        if (rc != static_cast<size_t>(-1) || error == E2BIG) continue;
        // A byte that cannot start a character, or a cut last character: U+FFFD for
        // the byte and go on, as Windows' converter does.
        out->append("\xef\xbf\xbd");
        ++src;
        --left;
    }
    // What a stateful encoding still holds (the shift back of ISO-2022).
    char* dst = chunk;
    size_t room = sizeof(chunk);
    iconv(cd, nullptr, nullptr, &dst, &room);
    out->append(chunk, static_cast<size_t>(dst - chunk));
    return 0;
}

int open_utf8_path(const char* path, int flags) { return open(path, flags | O_CLOEXEC); }

int64_t file_seek(int fd, int64_t offset, int whence) { return lseek(fd, static_cast<off_t>(offset), whence); }

int64_t file_read(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }

int file_close(int fd) { return close(fd); }

int file_status(int fd, kvr_stat_t* status) { return fstat(fd, status); }
