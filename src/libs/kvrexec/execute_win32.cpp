#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrbase/unique_handle.h"
#include "kvrbase/utf8.h"
#include "kvrbase/wide.h"
#include "kvrcommon/inherit_lock_win32.h"
#include "kvrexec/execute.h"
#include "kvrlog/log.h"
#include "threads/stop_event_win32.h"

namespace {

const char* last_error_text() { return system_error_text(GetLastError()); }

enum class read_status { done, timeout, failed };

read_status read_output(HANDLE pipe, std::string& output, ULONGLONG limit_ms) {
    ULONGLONG start = GetTickCount64();
    char piece[EXECUTE_READ_PIECE];
    DWORD available = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        if (GetTickCount64() - start >= limit_ms) return read_status::timeout;
        if (output.size() + available > MAX_EXECUTE_OUTPUT) {
            log_write(LOG_LEVEL_ERR, "command output exceeded limit of %d KB", 512);
            return read_status::failed;
        }
        if (available == 0) {
            // A stop ends the command as its time limit would.
            HANDLE stop = kvr_stop_event();
            if (stop == nullptr)
                Sleep(20);
            else if (WaitForSingleObject(stop, 20) == WAIT_OBJECT_0)
                return read_status::timeout;
            continue;
        }
        DWORD n = 0;
        if (!ReadFile(pipe, piece, sizeof(piece), &n, nullptr)) {
            log_write(LOG_LEVEL_ERR, "cannot read command output: %s", last_error_text());
            return read_status::failed;
        }
        output.append(piece, strnlen(piece, n));
    }
    return read_status::done;
}

// cmd.exe of the system directory: a cmd.exe in the agent's directory or
// the current one, found first by a search, is never started.
const std::wstring& command_interpreter() {
    static const std::wstring path = [] {
        wchar_t dir[MAX_PATH];
        UINT n = GetSystemDirectoryW(dir, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return std::wstring();
        return std::wstring(dir, n) + L"\\cmd.exe";
    }();
    return path;
}

const wchar_t* interpreter_or_search() {
    const std::wstring& path = command_interpreter();
    return path.empty() ? nullptr : path.c_str();
}

// A console program writes to a pipe in its console's code page, which for a
// console of its own is the OEM one; a server expects UTF-8.
void output_to_utf8(std::string& output) {
    if (output.empty() || is_valid_utf8(output) == 0) return;
    std::wstring wide = oem_to_wide(output);
    if (!wide.empty()) output = wide_to_utf8(wide);
}

// The handles a child may inherit, as the attribute of a handle list. Only
// valid, inheritable handles may stand in it (others fail the start), and
// each once.
class inherited_handles {
public:
    explicit inherited_handles(std::initializer_list<HANDLE> candidates) {
        for (HANDLE h : candidates) {
            DWORD flags = 0;
            if (count_ == handles_.size()) break;
            if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetHandleInformation(h, &flags) ||
                (flags & HANDLE_FLAG_INHERIT) == 0)
                continue;
            if (std::find(handles_.begin(), handles_.begin() + count_, h) == handles_.begin() + count_)
                handles_[count_++] = h;
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       count_ * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            return;
        }
        list_ = list;
    }
    ~inherited_handles() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    inherited_handles(const inherited_handles&) = delete;
    inherited_handles& operator=(const inherited_handles&) = delete;

    // Null when the list could not be made (GetLastError tells why).
    LPPROC_THREAD_ATTRIBUTE_LIST attributes() const { return list_; }

private:
    std::array<HANDLE, 2> handles_{};
    size_t count_ = 0;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

int execute_command(const char* command, std::string* output, std::string* error, int timeout_seconds) {
    std::string collected;
    std::string local_error;
    std::string& err = error != nullptr ? *error : local_error;
    err.clear();

    HANDLE pipe_read = nullptr, pipe_write = nullptr;
    if (!CreatePipe(&pipe_read, &pipe_write, nullptr, 0)) {
        err = format_string("unable to create a pipe: %s", last_error_text());
        log_write(LOG_LEVEL_WARNING, "%s", err.c_str());
        return FAIL;
    }
    unique_win_handle read_end(pipe_read), write_end(pipe_write);
    unique_win_handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        err = format_string("unable to create a job: %s", last_error_text());
        log_write(LOG_LEVEL_WARNING, "%s", err.c_str());
        return FAIL;
    }
    // The job's last handle is the agent's: if the agent is killed, the
    // command and everything it started go with it.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
        log_write(LOG_LEVEL_WARNING, "cannot make the job of [%s] end with the agent: %s", command,
                  last_error_text());

    std::string cmdline = format_string("cmd /C \"%s\"", command);
    std::wstring wcmdline = utf8_to_wide(cmdline);
    PROCESS_INFORMATION pi = {};
    BOOL started;
    DWORD start_error = 0;
    {
        // The command inherits its output pipe and standard input, named in a
        // handle list, and nothing else of the agent: Winsock hands accepted
        // sockets out inheritable, and a command holding a connection would
        // keep it open for as long as it runs. The pipe's write end is
        // inheritable only inside the lock as well.
        std::lock_guard<std::mutex> guard(handle_inheritance_lock());
        SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        STARTUPINFOEXW si = {};
        si.StartupInfo.cb = sizeof(si);
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.StartupInfo.hStdOutput = write_end.get();
        si.StartupInfo.hStdError = write_end.get();
        inherited_handles inherited({write_end.get(), si.StartupInfo.hStdInput});
        si.lpAttributeList = inherited.attributes();
        if (si.lpAttributeList == nullptr) {
            start_error = GetLastError();
            started = FALSE;
        } else {
            // A hidden console of its own gives the command a console code page.
            started = CreateProcessW(interpreter_or_search(), wcmdline.data(), nullptr, nullptr, TRUE,
                                     CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                     nullptr, &si.StartupInfo, &pi);
            start_error = GetLastError();
        }
        write_end.reset();
    }

    int ret = SUCCEED;
    if (!started) {
        err = format_string("unable to create process [%s]: %s", cmdline.c_str(), system_error_text(start_error));
        ret = FAIL;
    } else {
        unique_win_handle process(pi.hProcess), thread(pi.hThread);
        if (!AssignProcessToJobObject(job.get(), pi.hProcess)) {
            err = format_string("unable to assign process [%s] to a job: %s", cmdline.c_str(), last_error_text());
            if (!TerminateProcess(pi.hProcess, 0))
                log_write(LOG_LEVEL_ERR, "failed to terminate [%s]: %s", cmdline.c_str(), last_error_text());
            ret = FAIL;
        } else if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
            err = format_string("unable to assign process [%s] to a job: %s", cmdline.c_str(), last_error_text());
            ret = FAIL;
        } else {
            ULONGLONG limit = static_cast<ULONGLONG>(timeout_seconds) * 1000;
            ULONGLONG start = GetTickCount64();
            switch (read_output(read_end.get(), collected, limit)) {
                case read_status::timeout: ret = TIMEOUT_ERROR; break;
                case read_status::failed: ret = FAIL; break;
                case read_status::done: {
                    ULONGLONG spent = GetTickCount64() - start;
                    HANDLE ends[2] = {pi.hProcess, kvr_stop_event()};
                    DWORD count = ends[1] != nullptr ? 2 : 1;
                    if (spent < limit &&
                        WaitForMultipleObjects(count, ends, FALSE, static_cast<DWORD>(limit - spent)) != WAIT_OBJECT_0)
                        ret = TIMEOUT_ERROR;
                    break;
                }
            }
        }
    }
    // Every process still in the job, the command's children included, ends here.
    if (!TerminateJobObject(job.get(), 0))
        log_write(LOG_LEVEL_ERR, "failed to terminate job [%s]: %s", cmdline.c_str(), last_error_text());

    output_to_utf8(collected);
    return finish_execute(ret, err, collected, output);
}

int kvr_execute_nowait(const char* command) {
    std::string cmdline = format_string("cmd /C \"%s\"", command);
    std::wstring wcmdline = utf8_to_wide(cmdline);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    GetStartupInfoW(&si);
    log_write(LOG_LEVEL_DEBUG, "%s(): executing [%s]", "kvr_execute_nowait", cmdline.c_str());
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(interpreter_or_search(), wcmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        log_write(LOG_LEVEL_WARNING, "failed to create process for [%s]: %s", cmdline.c_str(), last_error_text());
        return FAIL;
    }
    unique_win_handle process(pi.hProcess), thread(pi.hThread);  // not waited for
    return SUCCEED;
}
