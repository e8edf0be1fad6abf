// The Windows service: installing and removing it with its event source,
// starting and stopping it, and the dispatcher, main routine and control
// handler that connect the running agent to the service control manager.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <string>

#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/agent_main.h"
#include "kelvor_agent/service.h"
#include "kelvor_agent/thread_args.h"
#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrbase/wide.h"
#include "kvrbase/win32_handles.h"
#include "kvrlog/log.h"

namespace {

constexpr const char* service_description = "Provides system monitoring";
constexpr const char* event_source_key_format = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\%s";

const char* last_error_text() { return system_error_text(GetLastError()); }

std::wstring wide_service_name() { return utf8_to_wide(service_name()); }

// GetFullPathNameW of a UTF-8 path; the path itself if that fails. Sized by the
// call, so a long path is never cut.
std::string absolute_path(const std::string& path) {
    std::wstring wide = utf8_to_wide(path);
    DWORD units = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (units == 0) return path;
    std::wstring full(units, L'\0');
    units = GetFullPathNameW(wide.c_str(), units, full.data(), nullptr);
    if (units == 0 || units >= full.size()) return path;
    full.resize(units);
    return wide_to_utf8(full);
}

unique_service_handle open_manager() {
    unique_service_handle manager(OpenSCManagerW(nullptr, nullptr, GENERIC_WRITE));
    if (!manager) print_error("ERROR: cannot connect to Service Manager: %s", last_error_text());
    return manager;
}

unique_service_handle open_service(const unique_service_handle& manager, DWORD access) {
    unique_service_handle service(OpenServiceW(manager.get(), wide_service_name().c_str(), access));
    if (!service) print_error("ERROR: cannot open service [%s]: %s", service_name().c_str(), last_error_text());
    return service;
}

std::wstring event_source_key() {
    return utf8_to_wide(format_string(event_source_key_format, service_name().c_str()));
}

// The event source of the system log type: the program file's message table
// gives the text of event identifier 1.
int install_event_source(const std::string& message_file) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, event_source_key().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        print_error("unable to create registry key: %s", system_error_text(static_cast<unsigned long>(rc)));
        return FAIL;
    }
    unique_registry_key key_owner(key);
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof(types));
    std::wstring file = utf8_to_wide(message_file);
    RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                   static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    print_error("event source [%s] installed successfully", service_name().c_str());
    return SUCCEED;
}

void uninstall_event_source() {
    LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key().c_str());
    if (rc == ERROR_SUCCESS)
        print_error("event source [%s] uninstalled successfully", service_name().c_str());
    else
        print_error("unable to uninstall event source [%s]: %s", service_name().c_str(),
                    system_error_text(static_cast<unsigned long>(rc)));
}

// ---- the running service

SERVICE_STATUS_HANDLE status_handle = nullptr;

// The manager is told a stop is under way and how long each step may take;
// a raised checkpoint within that hint shows it progresses. The shutdown
// itself is bounded below two seconds.
constexpr DWORD stop_wait_hint_ms = 4000;
constexpr DWORD checkpoint_step_ms = 500;
constexpr DWORD max_checkpoints = 60;  // 30 s, the time Windows gives a stop
std::atomic<DWORD> current_state{SERVICE_START_PENDING};
std::atomic<DWORD> current_checkpoint{0};
std::atomic<bool> stop_started{false};

void report_status(DWORD state, DWORD wait_hint, DWORD checkpoint = 0) {
    current_state = state;
    current_checkpoint = checkpoint;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = checkpoint;
    status.dwWaitHint = wait_hint;
    SetServiceStatus(status_handle, &status);
}

DWORD WINAPI release_thread(void*) {
    release_agent_resources();
    return 0;
}

// The shutdown runs in a thread of its own, watched from here, so that the
// manager hears of the progress while workers are waited for.
DWORD WINAPI stop_thread(void*) {
    HANDLE release = CreateThread(nullptr, 0, release_thread, nullptr, 0, nullptr);
    if (release == nullptr) {
        release_agent_resources();
    } else {
        for (DWORD checkpoint = 2; WaitForSingleObject(release, checkpoint_step_ms) == WAIT_TIMEOUT &&
                                   checkpoint <= max_checkpoints;
             ++checkpoint)
            report_status(SERVICE_STOP_PENDING, stop_wait_hint_ms, checkpoint);
        CloseHandle(release);
    }
    report_status(SERVICE_STOPPED, 0);
    return 0;
}

// Runs in the main thread, inside StartServiceCtrlDispatcherW, which must
// hear back at once: the stop goes on in another thread. After the stopped
// state is reported the dispatcher returns and the program exits.
void WINAPI control_handler(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            if (stop_started.exchange(true)) return;  // a second stop finds the first under way
            report_status(SERVICE_STOP_PENDING, stop_wait_hint_ms, 1);
            agent_running = 0;
            HANDLE stopper = CreateThread(nullptr, 0, stop_thread, nullptr, 0, nullptr);
            if (stopper == nullptr)
                stop_thread(nullptr);
            else
                CloseHandle(stopper);
            return;
        }
        default: {
            // An interrogation (or any other control) hears the state as it is.
            DWORD state = current_state.load();
            report_status(state, state == SERVICE_STOP_PENDING ? stop_wait_hint_ms : 0, current_checkpoint.load());
            return;
        }
    }
}

// Runs in a thread of the service manager's dispatcher. The service counts as
// running before the log is opened and the listening socket is tried.
void WINAPI service_main(DWORD, LPWSTR*) {
    static std::wstring name = wide_service_name();
    status_handle = RegisterServiceCtrlHandlerW(name.c_str(), control_handler);
    report_status(SERVICE_START_PENDING, 2000);
    report_status(SERVICE_RUNNING, 0);
    agent_main();
}

}  // namespace

int install_service(const char* program_path, int multiple_agents) {
    unique_service_handle manager = open_manager();
    if (!manager) return FAIL;

    // The event source is registered with the same program file the service
    // runs: a message file without ".exe" could not be loaded to show events.
    std::string program = service_program_path(absolute_path(program_path));
    std::string command_line = service_command_line(program, multiple_agents != 0, absolute_path(config_file()));
    std::wstring name = wide_service_name();
    std::wstring wide_command = utf8_to_wide(command_line);
    {
        unique_service_handle service(CreateServiceW(manager.get(), name.c_str(), name.c_str(), GENERIC_READ,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                         wide_command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!service) {
            if (GetLastError() == ERROR_SERVICE_EXISTS)
                print_error("ERROR: service [%s] already exists", service_name().c_str());
            else
                print_error("ERROR: cannot create service [%s]: %s", service_name().c_str(), last_error_text());
            return FAIL;
        }
        print_error("service [%s] installed successfully", service_name().c_str());
    }

    // The description is a courtesy: the service is installed without it.
    if (unique_service_handle service = open_service(manager, SERVICE_CHANGE_CONFIG)) {
        std::wstring description = utf8_to_wide(service_description);
        SERVICE_DESCRIPTIONW info{description.data()};
        if (ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info) == 0)
            print_error("service description update failed: %s", last_error_text());
    }
    return install_event_source(program);
}

int uninstall_service() {
    unique_service_handle manager = open_manager();
    if (!manager) return FAIL;
    unique_service_handle service = open_service(manager, DELETE);
    if (!service) return FAIL;
    if (DeleteService(service.get()) == 0) {
        print_error("ERROR: cannot remove service [%s]: %s", service_name().c_str(), last_error_text());
        return FAIL;
    }
    print_error("service [%s] uninstalled successfully", service_name().c_str());
    // A missing event source is reported but does not undo the removal.
    uninstall_event_source();
    return SUCCEED;
}

int start_service() {
    unique_service_handle manager = open_manager();
    if (!manager) return FAIL;
    unique_service_handle service = open_service(manager, SERVICE_START);
    if (!service) return FAIL;
    if (StartServiceW(service.get(), 0, nullptr) == 0) {
        print_error("ERROR: cannot start service [%s]: %s", service_name().c_str(), last_error_text());
        return FAIL;
    }
    print_error("service [%s] started successfully", service_name().c_str());
    return SUCCEED;
}

namespace {

// Polls until the service reports the stopped state, for at most 30 s (what
// Windows gives a stop); true when it did.
bool wait_until_stopped(const unique_service_handle& service) {
    SERVICE_STATUS status{};
    for (int i = 0; i < 300; ++i) {
        if (QueryServiceStatus(service.get(), &status) != 0 && status.dwCurrentState == SERVICE_STOPPED) return true;
        Sleep(100);
    }
    return false;
}

}  // namespace

int stop_service() {
    unique_service_handle manager = open_manager();
    if (!manager) return FAIL;
    unique_service_handle service = open_service(manager, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!service) return FAIL;
    SERVICE_STATUS status{};
    // The service answers with "stop pending" and stops in a thread of its
    // own: the stop is done when it reports the stopped state. A service
    // process that ends right after it reported the stop can break the
    // manager's pipe before the answer arrives (Wine does).
    DWORD error = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status) == 0) {
        error = GetLastError();
        if (error != ERROR_BROKEN_PIPE) {
            print_error("ERROR: cannot stop service [%s]: %s", service_name().c_str(), system_error_text(error));
            return FAIL;
        }
    }
    if (status.dwCurrentState != SERVICE_STOPPED && !wait_until_stopped(service)) {
        print_error("ERROR: cannot stop service [%s]: %s", service_name().c_str(), system_error_text(error));
        return FAIL;
    }
    print_error("service [%s] stopped successfully", service_name().c_str());
    return SUCCEED;
}

namespace {

// Whether the service control manager (services.exe) started this process.
// Only then is the dispatcher asked: a console run is known without it, and
// under Wine the dispatcher takes seconds to find out that no service
// manager waits for it.
bool started_by_service_manager() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return true;  // cannot tell: ask the dispatcher
    unique_file_handle snapshot_owner(snapshot);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    bool have_parent = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            have_parent = true;
            break;
        }
    }
    bool by_manager = !have_parent;
    if (have_parent) {
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ProcessID == parent) {
                by_manager = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
                break;
            }
        }
    }
    return by_manager;
}

void run_in_console() {
    print_error("\n\n\t!!!ATTENTION!!! Kelvor Agent started as a console application. !!!ATTENTION!!!\n");
    agent_main();
}

}  // namespace

void run_service_dispatcher() {
    if (!started_by_service_manager()) {
        run_in_console();
        return;
    }
    std::wstring name = wide_service_name();
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table) != 0) return;
    DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        run_in_console();
        return;
    }
    print_error("StartServiceCtrlDispatcher() failed: %s", system_error_text(error));
}
