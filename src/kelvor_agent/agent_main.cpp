// The agent's run time: opening the log and the listening sockets, starting
// the worker threads in their numbered order, waiting for a stop, and the
// shutdown in its fixed order.
#include "kelvor_agent/agent_main.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "kelvor_agent/active/active_checks.h"
#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/collector.h"
#include "kelvor_agent/fatal_errors.h"
#include "kelvor_agent/listener.h"
#include "kelvor_agent/selfmon.h"
#include "kelvor_agent/service_notify.h"
#include "kelvor_agent/thread_args.h"
#include "kelvor_agent/user_items.h"
#include "kvr_version.h"
#include "kvrcommon/alias.h"
#include "kvrcomms/comms.h"
#include "kvrcounters/perfstat.h"
#include "kvrcounters/stats.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/wmi.h"
#include "kvrsysinfo/sysinfo.h"
#include "kvrtls/tls.h"
#include "threads/threads.h"

std::atomic<int> agent_running{1};

namespace {

constexpr int max_threads = 64;
constexpr int collector_threads = 1;

std::vector<kvr_thread> worker_threads;  // in thread number order
// The service's stop handler and the main thread's exit path may both reach
// the shutdown; it runs once, and a second caller waits until it is done.
std::mutex release_mutex;
bool resources_released = false;
kvr_socket listen_sock;

// What the main thread waits for: the signal waiter, and a watcher that waits
// for the first worker to end. A wait takes at most 64 handles and the workers
// may be 64 already, so the signal waiter cannot join their wait.
constexpr size_t signal_waiter_slot = 0;
constexpr size_t worker_watcher_slot = 1;
std::array<kvr_thread, 2> stop_sources;

// Ends with the index of the first worker that ended, or KVR_WAIT_FAILED.
unsigned watch_workers(void*) {
    return static_cast<unsigned>(
        kvr_threads_wait(worker_threads.data(), worker_threads.size(), false, KVR_WAIT_INFINITE));
}

void something_impossible(const char* file, int line) {
    print_error("ERROR [file:%s,line:%d] Something impossible has just happened.", kvr_source_location(file), line);
}

kvr_thread_entry entry_of(unsigned char process_type) {
    switch (process_type) {
        case KVR_PROCESS_TYPE_COLLECTOR: return collector_thread;
        case KVR_PROCESS_TYPE_LISTENER: return listener_thread;
        default: return active_checks_thread;
    }
}

// Whether each worker runs, for agent.threads: set by the worker itself
// around its entry, so that a worker that ended is seen as ended.
std::atomic<int> started_workers{0};
std::array<std::atomic<bool>, max_threads + 1> running_workers{};

unsigned run_marked(void* argument) {
    auto* args = static_cast<thread_args*>(argument);
    const int number = args->thread_number;
    kvr_thread_entry entry = entry_of(args->process_type);
    running_workers[static_cast<size_t>(number)] = true;
    unsigned rc = entry(argument);  // takes the arguments over
    running_workers[static_cast<size_t>(number)] = false;
    return rc;
}

}  // namespace

int worker_count() { return started_workers.load(); }

bool worker_running(int thread_number) {
    return thread_number >= 1 && thread_number <= max_threads && running_workers[static_cast<size_t>(thread_number)];
}

int thread_kind_of(int thread_number, unsigned char* kind, int* kind_number) {
    const agent_config_values& cfg = agent_config();
    int listeners = cfg.start_agents;
    int active = static_cast<int>(cfg.active_servers.size());
    if (thread_number < 1) return -1;
    if (thread_number <= collector_threads) {
        *kind = KVR_PROCESS_TYPE_COLLECTOR;
        *kind_number = thread_number;
    } else if (thread_number <= collector_threads + listeners) {
        *kind = KVR_PROCESS_TYPE_LISTENER;
        *kind_number = thread_number - collector_threads;
    } else if (thread_number <= collector_threads + listeners + active) {
        *kind = KVR_PROCESS_TYPE_ACTIVE_CHECKS;
        *kind_number = thread_number - collector_threads - listeners;
    } else {
        return -1;
    }
    return 0;
}

namespace {

// The stop waits a second for the workers, as every worker notices a stop
// request within that time; then it asks the rest to end and gives them a
// little more. A worker still running after that is stuck in a call that no
// stop request reaches: the process ends without it, so that a stop always
// takes less than two seconds.
constexpr int first_wait_ms = 1000;
constexpr int last_wait_ms = 1600;
constexpr int listener_wake_ms = 100;
bool workers_left_running = false;

// Waits until the thread has ended or `deadline` has passed; true when it ended.
bool ended_by(const kvr_thread& t, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    return kvr_threads_wait(&t, 1, true, wait_ms) != KVR_WAIT_TIMEOUT;
}

void warn_still_running(int thread_number) {
    unsigned char kind = 0;
    int kind_number = 0;
    thread_kind_of(thread_number, &kind, &kind_number);
    log_write(LOG_LEVEL_WARNING, "%s #%d [%s #%d] has not stopped within %d ms: exiting without it",
              KVR_PROGRAM_TYPE_NAME, thread_number, process_type_name(kind), kind_number, last_wait_ms);
}

// True when every worker has ended and been closed.
bool stop_workers() {
    auto start = std::chrono::steady_clock::now();
    // A listener that was between its look at the stop request and its accept
    // when the listeners were woken would wait in that accept, which on
    // Windows only another wake-up ends: they are woken again in slices.
    for (int waited = 0; waited < first_wait_ms; waited += listener_wake_ms) {
        if (kvr_threads_wait(worker_threads.data(), worker_threads.size(), true, listener_wake_ms) !=
            KVR_WAIT_TIMEOUT)
            break;
        kvr_tcp_unblock_listeners(&listen_sock);
    }
    for (const kvr_thread& t : worker_threads)
        if (!t.is_null()) kvr_thread_end_at_alertable(&t);
    auto deadline = start + std::chrono::milliseconds(last_wait_ms);
    // The watcher reads the worker handles until the first worker has ended,
    // so no handle may be closed before the watcher itself has ended. It is
    // waited for, not closed: the main thread may still be waiting on it.
    kvr_thread& watcher = stop_sources[worker_watcher_slot];
    bool watcher_ended = watcher.is_null() || ended_by(watcher, deadline);
    bool all_ended = watcher_ended;
    std::string error;
    for (size_t i = 0; i < worker_threads.size(); ++i) {
        kvr_thread& t = worker_threads[i];
        if (t.is_null()) continue;
        if (!ended_by(t, deadline)) {
            warn_still_running(static_cast<int>(i + 1));
            all_ended = false;
            continue;
        }
        if (!watcher_ended) continue;
        error.clear();
        kvr_thread_wait(&t, &error);
        if (!error.empty()) print_error("%s", error.c_str());
    }
    if (all_ended) worker_threads.clear();
    return all_ended;
}

}  // namespace

void release_agent_resources() {
    agent_running = 0;
    static std::atomic<bool> stopping_told{false};
    if (!stopping_told.exchange(true)) notify_service_manager("STOPPING=1");
    kvr_request_stop();                       // sleeping workers wake and leave their loops
    kvr_tcp_unblock_listeners(&listen_sock);  // and so do listeners waiting for a connection
    std::lock_guard<std::mutex> once(release_mutex);
    if (resources_released) return;
    resources_released = true;
    if (!worker_threads.empty() && !stop_workers()) workers_left_running = true;
    log_write(LOG_LEVEL_INFORMATION, "Kelvor Agent stopped. Kelvor %s (revision %s).", KVR_VERSION, KVR_REVISION);
    std::string log_error;
    if (log_close(&log_error) != 0) print_error("%s", log_error.c_str());
    // What a worker still running may use stays as it is until the process ends.
    if (workers_left_running) return;
    publish_live_config(nullptr);
    publish_item_tables(nullptr);
    release_metrics();
    alias_list_free();
    release_collector_data();
    close_perf_collector();
    tls_free();  // the keys leave memory with the agent
    kvr_tcp_close(&listen_sock);
}

[[noreturn]] void kvr_on_exit() {
    log_write(LOG_LEVEL_DEBUG, "kvr_on_exit() called");
    release_agent_resources();
    if (workers_left_running) {
        // Exit handlers and static destructors would pull shared data from
        // under the worker that is still running.
        fflush(nullptr);
        std::_Exit(EXIT_SUCCESS);
    }
    exit(EXIT_SUCCESS);
}

void agent_main() {
    const agent_config_values& cfg = agent_config();
    std::string log_error;
    bool to_file = cfg.log_file.has_value() && !cfg.log_file->empty();
    if (log_open(to_file ? LOG_TYPE_FILE : LOG_TYPE_SYSTEM, cfg.debug_level, to_file ? cfg.log_file->c_str() : nullptr,
                 cfg.log_file_size, &log_error) != 0)
        exit_with_messages(log_error);
    log_write(LOG_LEVEL_INFORMATION, "Starting Kelvor Agent [%s]. Kelvor %s (revision %s).",
              cfg.hostname.value_or("").c_str(), KVR_VERSION, KVR_REVISION);
    log_write(LOG_LEVEL_INFORMATION, "using configuration file: %s", config_file().c_str());
    for (const std::string& warning : cfg.tls_warnings) log_write(LOG_LEVEL_WARNING, "%s", warning.c_str());

    if (cfg.start_agents != 0 &&
        kvr_tcp_listen(&listen_sock, cfg.listen_ip ? cfg.listen_ip->c_str() : nullptr,
                       static_cast<unsigned short>(cfg.listen_port)) != 0) {
        log_write(LOG_LEVEL_CRIT, "listener failed: %s", kvr_tcp_error());
        exit(EXIT_FAILURE);
    }
    if (cfg.start_agents != 0)
        for (const std::string& skipped : kvr_tcp_listen_skipped())
            log_write(LOG_LEVEL_WARNING, "listening address skipped: %s", skipped.c_str());
    init_collector_data();
    init_perf_collector(1);
    read_perf_counter_settings(cfg.perf_counter);
    std::string alias_error;
    if (cfg.items != nullptr && check_alias_names(*cfg.items, &alias_error) != 0) {
        log_write(LOG_LEVEL_CRIT, "%s", alias_error.c_str());
        exit(EXIT_FAILURE);
    }
    free_config_lists();
    publish_live_config(std::make_shared<agent_config_values>(cfg));

    int thread_count = collector_threads + cfg.start_agents + static_cast<int>(cfg.active_servers.size());
    if (thread_count > max_threads) {
        log_write(LOG_LEVEL_CRIT,
                  "Too many agent threads. Please reduce the StartAgents configuration parameter or the number of "
                  "active servers in ServerActive configuration parameter.");
        exit(EXIT_FAILURE);
    }
    log_write(LOG_LEVEL_INFORMATION, "agent #0 started [main process]");

    // Blocked before any worker exists, so that every thread inherits the mask.
    stop_sources[signal_waiter_slot] = start_stop_signal_waiter();

    worker_threads.resize(static_cast<size_t>(thread_count));
    for (int n = 1; n <= thread_count; ++n) {
        auto args = std::make_unique<thread_args>();
        args->thread_number = n;
        if (thread_kind_of(n, &args->process_type, &args->kind_number) != 0) {
            something_impossible(__FILE__, __LINE__);
            exit(EXIT_FAILURE);
        }
        switch (args->process_type) {
            case KVR_PROCESS_TYPE_LISTENER: args->args = &listen_sock; break;
            case KVR_PROCESS_TYPE_ACTIVE_CHECKS:
                args->args = &agent_config().active_servers[static_cast<size_t>(args->kind_number - 1)];
                break;
            default: break;
        }
        // A thread that could not start leaves a null handle, which fails the wait below.
        kvr_thread& slot = worker_threads[static_cast<size_t>(n - 1)];
        slot = kvr_thread_start(run_marked, args.get());
        if (!slot.is_null()) args.release();  // the thread owns it now
    }
    started_workers = thread_count;
    // The listening sockets were bound before the workers started.
    notify_service_manager("READY=1");

    // A null handle in the workers fails the watcher's wait at once; a watcher
    // that could not start fails this one.
    stop_sources[worker_watcher_slot] = kvr_thread_start(watch_workers, nullptr);
    unsigned long woken_by = kvr_threads_wait(stop_sources.data(), stop_sources.size(), false, KVR_WAIT_INFINITE);
    // The code of an unexpected end: the index of the worker, or the failed wait.
    // While a stop runs in another thread, that thread takes the watcher.
    unsigned long rc = woken_by;
    if (woken_by == worker_watcher_slot && agent_running.load() == 1)
        rc = kvr_thread_wait(&stop_sources[worker_watcher_slot], nullptr);
    if (woken_by == signal_waiter_slot) {
        agent_running = 0;
        log_write(LOG_LEVEL_INFORMATION, "Got signal. Exiting ...");
    } else if (agent_running.load() == 1) {
        log_write(LOG_LEVEL_CRIT, "One thread has terminated unexpectedly (code:%lu). Exiting ...", rc);
        something_impossible(__FILE__, __LINE__);
        agent_running = 0;
        kvr_sleep_alertable(1000);
    } else {
        // The service's stop handler is shutting down and the process ends when
        // it is done; a stop request must not cut this wait short.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        something_impossible(__FILE__, __LINE__);
    }
    kvr_on_exit();
}
