// kvr_event_text <event source> <string 1> <string 2>: prints event 1 of the
// source as the event viewer shows it, formatted from the message file that
// the source's registry key names. The black-box service test compares it with
// what the agent logged.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace {

int fail(const char* what) {
    fprintf(stderr, "%s failed: %lu\n", what, GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: kvr_event_text <event source> <string 1> <string 2>\n");
        return 2;
    }
    std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\") + argv[1];
    wchar_t file[1024];
    DWORD size = sizeof(file);
    LONG rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                           nullptr, file, &size);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return fail("RegGetValueW");
    }
    wchar_t expanded[1024];
    if (ExpandEnvironmentStringsW(file, expanded, 1024) == 0) return fail("ExpandEnvironmentStringsW");
    HMODULE module = LoadLibraryExW(expanded, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) return fail("LoadLibraryExW");
    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(argv[2]), reinterpret_cast<DWORD_PTR>(argv[3])};
    wchar_t text[4096];
    DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, 1, 0, text,
                                 4096, reinterpret_cast<va_list*>(inserts));
    if (units == 0) return fail("FormatMessageW");
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), out.data(), bytes, nullptr, nullptr);
    _setmode(_fileno(stdout), _O_BINARY);  // the text's own CR LF, unchanged
    fwrite(out.data(), 1, out.size(), stdout);
    FreeLibrary(module);
    return 0;
}
