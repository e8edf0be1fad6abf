#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "kvr_query/query.h"
#include "kvrbase/wide.h"

// The wide entry point: arguments reach the client as UTF-8 whatever the code
// page; the answer's bytes go out unchanged.
int wmain(int argc, wchar_t** wargv) {
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(wide_to_utf8(wargv[i]));
    return query_main(args, stdout);
}
