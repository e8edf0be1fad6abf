// The agent's configuration: the parameter table with types, defaults and
// ranges, the host name derivation, the active server list and validation.
// Everything here runs in the main thread before any worker thread exists.
#include "kelvor_agent/agent_config.h"
#include "kelvor_agent/fatal_errors.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "kvrbase/common.h"
#include "kvrbase/str.h"
#include "kvrbase/utf8.h"
#include "kvrcommon/addr.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/item_settings.h"
#include "kvrsysinfo/sysinfo.h"
#include "kvrtls/tls.h"

namespace {

constexpr size_t MAX_HOSTNAME_BYTES = 128;
constexpr int HOST_METADATA_LEN = 255;
constexpr uint16_t DEFAULT_ACTIVE_PORT = 10051;

[[noreturn]] void exit_failure() { exit(EXIT_FAILURE); }

}  // namespace

agent_config_values& agent_config() {
    static agent_config_values values;
    return values;
}

namespace {

std::mutex live_mutex;
std::shared_ptr<const agent_config_values>& live_storage() {
    static std::shared_ptr<const agent_config_values> values;
    return values;
}
// Counts the publications, so that a reader sees without the lock that its values
// are still the live ones.
std::atomic<uint64_t> live_generation{1};

std::shared_ptr<const agent_config_values> live_values_locked() {
    if (live_storage() != nullptr) return live_storage();
    // Not owned: the start-up values live as long as the process.
    return std::shared_ptr<const agent_config_values>(std::shared_ptr<void>(), &agent_config());
}

}  // namespace

std::shared_ptr<const agent_config_values> live_config() {
    std::lock_guard<std::mutex> guard(live_mutex);
    return live_values_locked();
}

void publish_live_config(std::shared_ptr<const agent_config_values> values) {
    std::lock_guard<std::mutex> guard(live_mutex);
    live_storage().swap(values);
    live_generation.fetch_add(1, std::memory_order_release);
}

const agent_config_values& live_config_reader::current() {
    if (generation_ != live_generation.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(live_mutex);
        values_ = live_values_locked();
        generation_ = live_generation.load(std::memory_order_relaxed);
    }
    return *values_;
}

agent_config_values& parsed_at_start() {
    static agent_config_values values;
    return values;
}

std::string& config_file() {
    static std::string path;
    return path;
}

const char* default_config_file() {
#ifdef _WIN32
    return "C:\\kelvor_agentd.conf";
#else
    return "/etc/kelvor_agentd.conf";
#endif
}

std::vector<cfg_line> agent_parameter_table(agent_config_values& v) {
    return {
        {"Server", &v.server, CFG_STRING_LIST, PARM_OPT, 0, 0},
        {"ServerActive", &v.server_active, CFG_STRING_LIST, PARM_OPT, 0, 0},
        {"Hostname", &v.hostname, CFG_STRING, PARM_OPT, 0, 0},
        {"HostnameItem", &v.hostname_item, CFG_STRING, PARM_OPT, 0, 0},
        {"HostMetadata", &v.host_metadata, CFG_STRING, PARM_OPT, 0, 0},
        {"HostMetadataItem", &v.host_metadata_item, CFG_STRING, PARM_OPT, 0, 0},
        {"BufferSize", &v.buffer_size, CFG_INT, PARM_OPT, 2, 65535},
        {"BufferSend", &v.buffer_send, CFG_INT, PARM_OPT, 1, 3600},
        {"LogFile", &v.log_file, CFG_STRING, PARM_OPT, 0, 0},
        {"LogFileSize", &v.log_file_size, CFG_INT, PARM_OPT, 0, 1024},
        {"Timeout", &v.timeout, CFG_INT, PARM_OPT, 1, 30},
        {"ListenPort", &v.listen_port, CFG_INT, PARM_OPT, 1024, 32767},
        {"ListenIP", &v.listen_ip, CFG_STRING_LIST, PARM_OPT, 0, 0},
        {"SourceIP", &v.source_ip, CFG_STRING, PARM_OPT, 0, 0},
        {"DebugLevel", &v.debug_level, CFG_INT, PARM_OPT, 0, 4},
        {"StartAgents", &v.start_agents, CFG_INT, PARM_OPT, 0, 100},
        {"RefreshActiveChecks", &v.refresh_active_checks, CFG_INT, PARM_OPT, 60, 3600},
        {"MaxLinesPerSecond", &v.max_lines_per_second, CFG_INT, PARM_OPT, 1, 1000},
        {"HoldLogFiles", &v.hold_log_files, CFG_INT, PARM_OPT, 0, 2},
        {"MaxHeldLogFiles", &v.max_held_log_files, CFG_INT, PARM_OPT, 1, 100000},
        {"EnableRemoteCommands", &v.enable_remote_commands, CFG_INT, PARM_OPT, 0, 1},
        {"LogRemoteCommands", &v.log_remote_commands, CFG_INT, PARM_OPT, 0, 1},
        {"UnsafeUserParameters", &v.unsafe_user_parameters, CFG_INT, PARM_OPT, 0, 1},
        {"Alias", &v.alias, CFG_MULTISTRING, PARM_OPT, 0, 0},
        {"UserParameter", &v.user_parameter, CFG_MULTISTRING, PARM_OPT, 0, 0},
        {"PerfCounter", &v.perf_counter, CFG_MULTISTRING, PARM_OPT, 0, 0},
        {"TLSConnect", &v.tls_connect, CFG_STRING, PARM_OPT, 0, 0},
        {"TLSAccept", &v.tls_accept, CFG_STRING_LIST, PARM_OPT, 0, 0},
        {"TLSCAFile", &v.tls_ca_file, CFG_STRING, PARM_OPT, 0, 0},
        {"TLSCRLFile", &v.tls_crl_file, CFG_STRING, PARM_OPT, 0, 0},
        {"TLSCertFile", &v.tls_cert_file, CFG_STRING, PARM_OPT, 0, 0},
        {"TLSKeyFile", &v.tls_key_file, CFG_STRING, PARM_OPT, 0, 0},
        {"TLSServerCertIssuer", &v.tls_server_cert_issuer, CFG_STRING, PARM_OPT, 0, 0},
        {"TLSServerCertSubject", &v.tls_server_cert_subject, CFG_STRING, PARM_OPT, 0, 0},
        {"TLSPSKIdentity", &v.tls_psk_identity, CFG_STRING, PARM_OPT, 0, 0},
        {"TLSPSKFile", &v.tls_psk_file, CFG_STRING, PARM_OPT, 0, 0},
        {nullptr, std::monostate{}, 0, 0, 0, 0},
    };
}

bool log_files_held(const agent_config_values& values) {
#ifdef _WIN32
    return values.hold_log_files == 1;
#else
    return values.hold_log_files != 0;
#endif
}

item_settings make_item_settings(const agent_config_values& values) {
    item_settings settings;
    settings.timeout = values.timeout;
    settings.enable_remote_commands = values.enable_remote_commands;
    settings.log_remote_commands = values.log_remote_commands;
    settings.unsafe_user_parameters = values.unsafe_user_parameters;
    settings.hostname = values.hostname;
    settings.source_ip = values.source_ip;
    return settings;
}

void hand_over_item_settings(const agent_config_values& values) { set_item_settings(make_item_settings(values)); }

void derive_host_name(agent_config_values& values) {
    if (!values.hostname) {
        if (!values.hostname_item) values.hostname_item = "system.hostname";
        // Only the built-in items exist yet: no user parameter or alias can
        // stand behind HostnameItem.
        item_result result;
        init_item_result(result);
        const std::string* name = nullptr;
        if (process_item(values.hostname_item->c_str(), PROCESS_FLAG_LOCAL, result) == SUCCEED)
            name = get_result_string(result);
        if (name == nullptr) {
            log_write(LOG_LEVEL_WARNING, "failed to get system hostname from [%s])", values.hostname_item->c_str());
        } else {
            std::string hostname = *name;
            if (hostname.size() > MAX_HOSTNAME_BYTES) {
                hostname.resize(MAX_HOSTNAME_BYTES);
                log_write(LOG_LEVEL_WARNING, "hostname truncated to [%s])", hostname.c_str());
            }
            values.hostname = std::move(hostname);
        }
        free_item_result(result);
    } else if (values.hostname_item) {
        // A derived name fills Hostname from HostnameItem; only a configured
        // pair is a conflict worth telling.
        log_write(LOG_LEVEL_WARNING, "both Hostname and HostnameItem defined, using [%s]", values.hostname->c_str());
    }
    if (values.host_metadata && values.host_metadata_item) {
        log_write(LOG_LEVEL_WARNING, "both HostMetadata and HostMetadataItem defined, using [%s]",
                  values.host_metadata->c_str());
    }
}

int build_active_servers(const std::string& text, std::vector<active_server>* servers, std::string* error) {
    for (std::string_view piece : split_list(text, ',')) {
        std::string element(piece);
        active_server entry;
        if (parse_active_server(element, &entry.host, &entry.port, DEFAULT_ACTIVE_PORT) != 0) {
            *error = format_string("error parsing a \"ServerActive\" option: address \"%s\" is invalid", element.c_str());
            return FAIL;
        }
        for (const active_server& known : *servers) {
            if (known.host == entry.host && known.port == entry.port) {
                *error = format_string("error parsing a \"ServerActive\" option: address \"%s\" specified more than once",
                                       element.c_str());
                return FAIL;
            }
        }
        servers->push_back(std::move(entry));
    }
    return SUCCEED;
}

int load_tls_config(agent_config_values& values, std::string* error) {
    tls_settings settings;
    settings.connect = values.tls_connect.value_or("");
    settings.accept = values.tls_accept.value_or("");
    settings.ca_file = values.tls_ca_file.value_or("");
    settings.crl_file = values.tls_crl_file.value_or("");
    settings.cert_file = values.tls_cert_file.value_or("");
    settings.key_file = values.tls_key_file.value_or("");
    settings.server_cert_issuer = values.tls_server_cert_issuer.value_or("");
    settings.server_cert_subject = values.tls_server_cert_subject.value_or("");
    settings.psk_identity = values.tls_psk_identity.value_or("");
    settings.psk_file = values.tls_psk_file.value_or("");
    values.tls_warnings.clear();
    return tls_init(settings, error, &values.tls_warnings);
}

int validate_agent_config(const agent_config_values& values, std::string* error) {
    if (!values.hostname) {
        *error = "\"Hostname\" configuration parameter is not defined";
        return FAIL;
    }
    std::string reason;
    if (validate_host_name(*values.hostname, &reason) != 0) {
        *error = format_string("invalid \"Hostname\" configuration parameter: '%s': %s", values.hostname->c_str(),
                               reason.c_str());
        return FAIL;
    }
    if (values.host_metadata && utf8_length(*values.host_metadata) > static_cast<size_t>(HOST_METADATA_LEN)) {
        *error = format_string("the value of \"HostMetadata\" configuration parameter cannot be longer than %d characters",
                               HOST_METADATA_LEN);
        return FAIL;
    }
    if (values.active_servers.empty() && values.start_agents == 0) {
        *error = "either active or passive checks must be enabled";
        return FAIL;
    }
    if (values.source_ip && (values.source_ip->empty() || is_ip(*values.source_ip) != 0)) {
        *error = format_string("invalid \"SourceIP\" configuration parameter: '%s'", values.source_ip->c_str());
        return FAIL;
    }
    return SUCCEED;
}

void load_agent_config(int optional) {
    agent_config_values& values = agent_config();
    values.alias.clear();
    values.user_parameter.clear();
    values.perf_counter.clear();

    std::vector<cfg_line> table = agent_parameter_table(values);
    std::string parse_error;
    if (config_parse_file(config_file().c_str(), table.data(), optional, CFG_STRICT, &parse_error) != SUCCEED)
        exit_with_messages(parse_error);
    parsed_at_start() = values;

    // HostnameItem is evaluated with the loaded settings, and agent.hostname
    // answers with the name it gives.
    hand_over_item_settings(values);
    derive_host_name(values);
    hand_over_item_settings(values);

    const bool required = optional == CFG_FILE_REQUIRED;
    if (required && !values.server && values.start_agents != 0) {
        print_error("StartAgents is not 0, parameter Server must be defined");
        exit_failure();
    }

    if (values.server_active && !values.server_active->empty()) {
        std::string error;
        if (build_active_servers(*values.server_active, &values.active_servers, &error) != SUCCEED) {
            print_error("%s", error.c_str());
            exit_failure();
        }
        values.server_active.reset();
    }

    if (required) {
        std::string error;
        if (validate_agent_config(values, &error) != SUCCEED) {
            log_write(LOG_LEVEL_CRIT, "%s", error.c_str());
            exit_failure();
        }
    }
}

void load_tls_or_exit(bool print_warnings) {
    agent_config_values& values = agent_config();
    std::string error;
    if (load_tls_config(values, &error) != SUCCEED) {
        print_error("%s", error.c_str());
        exit_failure();
    }
    if (print_warnings)
        for (const std::string& warning : values.tls_warnings) print_error("%s", warning.c_str());
}

void free_config_lists() {
    agent_config_values& values = agent_config();
    std::vector<std::string>().swap(values.alias);
    std::vector<std::string>().swap(values.user_parameter);
    std::vector<std::string>().swap(values.perf_counter);
}
