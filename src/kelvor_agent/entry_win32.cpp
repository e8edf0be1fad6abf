#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kelvor_agent/kelvor_agentd.h"
#include "kvrbase/wide.h"
#include "threads/optional_functions.h"

// The wide entry point, so that arguments reach the agent as UTF-8 whatever
// the code page of the console.
int wmain(int argc, wchar_t** wargv) {
    SetErrorMode(SEM_FAILCRITICALERRORS);
    // Its debug lines are below the threshold before the log opens, so the
    // lookup may come before the options are read.
    resolve_optional_functions();
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(wide_to_utf8(wargv[i]));
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    exit(kvr_main(argc, argv.data()));
}
