#include "kelvor_agent/listener.h"

#include <string>

#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/selfmon.h"
#include "kelvor_agent/thread_args.h"
#include "kvrbase/str.h"
#include "kvrcomms/comms.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/sysinfo.h"
#include "kvrtls/tls.h"
#include "threads/threads.h"

namespace {

constexpr const char not_supported[] = "KVR_NOTSUPPORTED";
constexpr size_t not_supported_length = sizeof(not_supported) - 1;  // 16 bytes, no NUL

const char* allowed_peers(const agent_config_values& cfg) { return cfg.server ? cfg.server->c_str() : ""; }

}  // namespace

void process_listener_request(kvr_socket* s, std::string& reply, const agent_config_values& cfg) {
    int timeout = cfg.timeout;
    bool failed = kvr_tcp_recv(s, 0, timeout) < 0;
    if (!failed && tls_plain_request_refused(s)) return;
    if (!failed) {
        // The key is trimmed where it was received: the buffer is this request's own.
        const char* key = s->buffer;
        trim_right(s->buffer, "\r\n");
        log_write(LOG_LEVEL_DEBUG, "Requested [%s]", key);

        item_result result;
        int rc = cfg.items != nullptr ? process_item(*cfg.items, key, 0, result) : process_item(key, 0, result);
        if (rc == SUCCEED) {
            if (const std::string* text = get_result_text(result)) {
                log_write(LOG_LEVEL_DEBUG, "Sending back [%s]", text->c_str());
                failed = kvr_tcp_send(s, text->data(), text->size(), KVR_TCP_FRAMED, timeout) != 0;
            }
        } else {
            reply.assign(not_supported, not_supported_length);
            if (const std::string* message = get_result_message(result)) {
                reply.push_back('\0');
                reply += *message;
            }
            failed = kvr_tcp_send(s, reply.data(), reply.size(), KVR_TCP_FRAMED, timeout) != 0;
        }
    }
    if (failed) log_write(LOG_LEVEL_DEBUG, "Process listener error: %s", kvr_tcp_error());
}

unsigned listener_thread(void* argument) {
    kvr_socket s;
    {
        std::unique_ptr<thread_args> args = take_thread_args(argument);
        log_write(LOG_LEVEL_INFORMATION, "%s #%d started [%s #%d]", KVR_PROGRAM_TYPE_NAME, args->thread_number,
                  process_type_name(args->process_type), args->kind_number);
        s = *static_cast<const kvr_socket*>(args->args);
    }
    std::string reply;  // this thread's own, kept across requests
    reply.reserve(256);
    live_config_reader config;
    int failures = 0;

    while (agent_running.load() == 1) {
        int rc = kvr_tcp_accept(&s);
        if (rc == 0) {
            failures = 0;
            // One configuration from the peer check to the answer, even when a
            // reload publishes another meanwhile.
            const agent_config_values& cfg = config.current();
            if (kvr_tcp_check_peer(&s, allowed_peers(cfg), 0) == 0) {
                int accepted = tls_accept_connection(&s, cfg.timeout);
                if (accepted == 0) process_listener_request(&s, reply, cfg);
                else if (accepted == TLS_ACCEPT_READ_FAILED)
                    log_write(LOG_LEVEL_DEBUG, "Process listener error: %s", kvr_tcp_error());
                kvr_tcp_close_accepted(&s);
                continue;
            }
            kvr_tcp_close_accepted(&s);  // refused: not a byte of reply
        }
        // At a stop the listening sockets are shut down to wake the listeners:
        // the failed accept that follows is the stop, not a failure.
        if (rc != 0 && (kvr_tcp_last_error_interrupted() || agent_running.load() != 1)) continue;
        log_write(LOG_LEVEL_DEBUG, "failed to accept an incoming connection: %s", kvr_tcp_error());
        if (failures++ > 1000) {
            log_write(LOG_LEVEL_WARNING, "too many failures to accept an incoming connection");
            failures = 0;
        }
        // A refused peer or a connection reset before it was taken says nothing
        // about the listening socket: pausing for it would let any host that
        // reaches the port hold passive checks up for everyone.
        if (rc == -1 && agent_running.load() == 1) kvr_sleep_alertable(1000);
    }
    agent_running = 0;
    return 0;
}
