// Child processes of the log tests on Windows: CreateProcessW and a bounded wait.
#include <windows.h>

#include <string>
#include <vector>

#include "kvrbase/wide.h"
#include "kvrlog/test_process.h"

struct child_process {
    PROCESS_INFORMATION info{};
    bool ended = false;
};

void child_deleter::operator()(child_process* child) const {
    if (!child->ended) {
        TerminateProcess(child->info.hProcess, 1);
        WaitForSingleObject(child->info.hProcess, INFINITE);
    }
    CloseHandle(child->info.hThread);
    CloseHandle(child->info.hProcess);
    std::default_delete<child_process>()(child);
}

std::string program_beside_me(const char* name) {
    wchar_t self[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::string path = wide_to_utf8(std::wstring_view(self, n));
    return path.substr(0, path.find_last_of("\\/") + 1) + name + ".exe";
}

child_handle start_child(const std::string& program, const std::vector<std::string>& arguments) {
    // The arguments of these tests hold no quotes; quoting keeps blanks in one word.
    std::string command_line = "\"" + program + "\"";
    for (const std::string& argument : arguments) command_line += " \"" + argument + "\"";
    std::wstring wide_program = utf8_to_wide(program);
    std::wstring wide_command = utf8_to_wide(command_line);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    auto child = std::make_unique<child_process>();
    if (CreateProcessW(wide_program.c_str(), wide_command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &child->info) == 0)
        return nullptr;
    return child_handle(child.release());
}

int wait_child(child_process* child, int timeout_seconds) {
    if (WaitForSingleObject(child->info.hProcess, static_cast<DWORD>(timeout_seconds) * 1000) != WAIT_OBJECT_0)
        return -1;
    child->ended = true;
    DWORD code = 0;
    GetExitCodeProcess(child->info.hProcess, &code);
    return static_cast<int>(code);
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }
