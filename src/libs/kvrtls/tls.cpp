// The TLS parameters: their words, the combinations that can work, and the
// keys and certificates loaded into the two mbedTLS configurations (the
// passive side's and the active side's). Runs in the main thread only.
#include "kvrtls/tls.h"

#include <mbedtls/platform_util.h>
#include <psa/crypto.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "kvrbase/str.h"
#include "kvrbase/utf8.h"
#include "kvrtls/tls_internal.h"

namespace {

constexpr size_t psk_identity_limit = 128;
constexpr size_t psk_digits_min = 32;
constexpr size_t psk_digits_max = 512;

// Wipes key bytes (a vector or a text) before their storage goes.
template <typename Bytes>
void wipe(Bytes& bytes) {
    if (!bytes.empty()) mbedtls_platform_zeroize(bytes.data(), bytes.size());
    bytes.clear();
}

int kind_of_word(std::string_view word) {
    if (word == "unencrypted") return TLS_UNENCRYPTED;
    if (word == "psk") return TLS_PSK;
    if (word == "cert") return TLS_CERT;
    return 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool uses(const tls_state& st, int kind) { return ((st.connect | st.accept) & kind) != 0; }

// The default suites of the library, kept to those of the kinds in use: a PSK
// client must not be steered into a certificate suite it cannot check, nor
// the other way round. TLS 1.3 suites serve both. The PSK suites come first:
// a TLS 1.2 client that offers them holds a key, and offers the certificate
// suites as well; one without a key offers no PSK suite at all.
std::vector<int> suites_for(int kinds) {
    std::vector<int> tls13, psk, cert;
    for (const int* id = mbedtls_ssl_list_ciphersuites(); *id != 0; id++) {
        const mbedtls_ssl_ciphersuite_t* suite = mbedtls_ssl_ciphersuite_from_id(*id);
        if (suite == nullptr) continue;
        std::string_view name = mbedtls_ssl_ciphersuite_get_name(suite);
        bool uses_psk = name.find("PSK") != std::string_view::npos;
        if (name.substr(0, 5) == "TLS1-")
            tls13.push_back(*id);
        else if (uses_psk && name.find("RSA-PSK") == std::string_view::npos && (kinds & TLS_PSK))
            psk.push_back(*id);
        else if (!uses_psk && (kinds & TLS_CERT))
            cert.push_back(*id);
    }
    std::vector<int> out = tls13;
    out.insert(out.end(), psk.begin(), psk.end());
    out.insert(out.end(), cert.begin(), cert.end());
    out.push_back(0);
    return out;
}

int tls13_modes_for(int kinds) {
    int modes = 0;
    if (kinds & TLS_PSK) modes |= MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_PSK_ALL;
    if (kinds & TLS_CERT) modes |= MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_EPHEMERAL;
    return modes;
}

// The bytes of a parameter's file, NUL-terminated as the PEM parsers want them.
// A secret file that other users can read is worth a warning.
int read_parameter_file(const char* parameter, const std::string& path, secret_bytes* bytes,
                        std::string* error, std::vector<std::string>* secret_warnings = nullptr) {
    std::string reason;
    if (tls_read_file(path, bytes, &reason) != 0) {
        *error = format_string("cannot read \"%s\" file \"%s\": %s", parameter, path.c_str(), reason.c_str());
        return -1;
    }
    if (secret_warnings != nullptr && tls_file_readable_by_others(path))
        secret_warnings->push_back(format_string("\"%s\" file \"%s\" can be read by other users", parameter, path.c_str()));
    bytes->push_back('\0');
    return 0;
}

int load_certificates(const char* parameter, const std::string& path, mbedtls_x509_crt* chain, std::string* error) {
    secret_bytes bytes;
    if (read_parameter_file(parameter, path, &bytes, error) != 0) return -1;
    int rc = mbedtls_x509_crt_parse(chain, bytes.data(), bytes.size());
    if (rc < 0 || (rc > 0 && chain->raw.p == nullptr)) {
        *error = format_string("cannot load \"%s\" file \"%s\": %s", parameter, path.c_str(),
                               rc < 0 ? tls_error_text(rc).c_str() : "no certificate could be parsed");
        return -1;
    }
    if (chain->raw.p == nullptr) {
        *error = format_string("\"%s\" file \"%s\" holds no certificate", parameter, path.c_str());
        return -1;
    }
    return 0;
}

int load_crl(const std::string& path, mbedtls_x509_crl* crl, std::string* error) {
    secret_bytes bytes;
    if (read_parameter_file("TLSCRLFile", path, &bytes, error) != 0) return -1;
    int rc = mbedtls_x509_crl_parse(crl, bytes.data(), bytes.size());
    if (rc != 0) {
        *error = format_string("cannot load \"TLSCRLFile\" file \"%s\": %s", path.c_str(), tls_error_text(rc).c_str());
        return -1;
    }
    return 0;
}

int load_key(tls_state& st, const tls_settings& settings, std::string* error, std::vector<std::string>* warnings) {
    secret_bytes bytes;
    if (read_parameter_file("TLSKeyFile", settings.key_file, &bytes, error, warnings) != 0) return -1;
    int rc = mbedtls_pk_parse_key(&st.own_key, bytes.data(), bytes.size(), nullptr, 0, mbedtls_ctr_drbg_random,
                                  &st.drbg);
    wipe(bytes);
    if (rc != 0) {
        *error = format_string("cannot load \"TLSKeyFile\" file \"%s\": %s", settings.key_file.c_str(),
                               tls_error_text(rc).c_str());
        return -1;
    }
    if (mbedtls_pk_check_pair(&st.own_cert.pk, &st.own_key, mbedtls_ctr_drbg_random, &st.drbg) != 0) {
        *error = format_string("the certificate of \"TLSCertFile\" file \"%s\" does not match the key of \"TLSKeyFile\" file \"%s\"",
                               settings.cert_file.c_str(), settings.key_file.c_str());
        return -1;
    }
    return 0;
}

int load_psk(tls_state& st, const tls_settings& settings, std::string* error, std::vector<std::string>* warnings) {
    secret_bytes bytes;
    if (read_parameter_file("TLSPSKFile", settings.psk_file, &bytes, error, warnings) != 0) return -1;
    std::string text(bytes.begin(), bytes.end() - 1);
    wipe(bytes);
    std::string reason;
    int rc = tls_parse_psk_text(text, &st.psk, &reason);
    wipe(text);
    if (rc != 0) {
        *error = format_string("invalid \"TLSPSKFile\" file \"%s\": %s", settings.psk_file.c_str(), reason.c_str());
        return -1;
    }
    return 0;
}

// Checks what can be checked without a file.
int check_combination(const tls_settings& s, const tls_state& st, std::string* error) {
    if (uses(st, TLS_PSK) && (s.psk_identity.empty() || s.psk_file.empty())) {
        *error = "\"TLSPSKIdentity\" and \"TLSPSKFile\" must both be set when \"TLSConnect\" or \"TLSAccept\" uses psk";
        return -1;
    }
    if (uses(st, TLS_CERT) && (s.ca_file.empty() || s.cert_file.empty() || s.key_file.empty())) {
        *error = "\"TLSCAFile\", \"TLSCertFile\" and \"TLSKeyFile\" must all be set when \"TLSConnect\" or \"TLSAccept\" uses cert";
        return -1;
    }
    if (!uses(st, TLS_CERT)) {
        const char* unused = !s.ca_file.empty()               ? "TLSCAFile"
                             : !s.crl_file.empty()            ? "TLSCRLFile"
                             : !s.cert_file.empty()           ? "TLSCertFile"
                             : !s.key_file.empty()            ? "TLSKeyFile"
                             : !s.server_cert_issuer.empty()  ? "TLSServerCertIssuer"
                             : !s.server_cert_subject.empty() ? "TLSServerCertSubject"
                                                              : nullptr;
        if (unused != nullptr) {
            *error = format_string("\"%s\" is set, but neither \"TLSConnect\" nor \"TLSAccept\" uses cert", unused);
            return -1;
        }
    }
    if (!uses(st, TLS_PSK) && (!s.psk_identity.empty() || !s.psk_file.empty())) {
        *error = format_string("\"%s\" is set, but neither \"TLSConnect\" nor \"TLSAccept\" uses psk",
                               !s.psk_identity.empty() ? "TLSPSKIdentity" : "TLSPSKFile");
        return -1;
    }
    if (uses(st, TLS_PSK)) {
        if (s.psk_identity.size() > psk_identity_limit) {
            *error = format_string("invalid \"TLSPSKIdentity\" configuration parameter: longer than %d bytes",
                                   static_cast<int>(psk_identity_limit));
            return -1;
        }
        if (is_valid_utf8(s.psk_identity) != 0) {
            *error = "invalid \"TLSPSKIdentity\" configuration parameter: not a valid UTF-8 text";
            return -1;
        }
    }
    return 0;
}

void base_config(tls_state& st, mbedtls_ssl_config* conf, int endpoint, int kinds, std::vector<int>* suites) {
    mbedtls_ssl_config_init(conf);
    mbedtls_ssl_config_defaults(conf, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, &st.drbg);
    mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_3);
    *suites = suites_for(kinds);
    mbedtls_ssl_conf_ciphersuites(conf, suites->data());
    mbedtls_ssl_conf_tls13_key_exchange_modes(conf, tls13_modes_for(kinds));
    mbedtls_ssl_conf_session_tickets(conf, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
    if (kinds & TLS_CERT) {
        mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(conf, &st.ca, st.have_crl ? &st.crl : nullptr);
        mbedtls_ssl_conf_own_cert(conf, &st.own_cert, &st.own_key);
    } else {
        mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_NONE);
    }
}

}  // namespace

tls_state& tls_loaded() {
    static tls_state state;
    return state;
}

int tls_parse_connect(const std::string& text, int* kind, std::string* error) {
    *kind = text.empty() ? TLS_UNENCRYPTED : kind_of_word(text);
    if (*kind != 0) return 0;
    *error = format_string("invalid \"TLSConnect\" configuration parameter: '%s'", text.c_str());
    return -1;
}

int tls_parse_accept(const std::string& text, int* kinds, std::string* error) {
    *kinds = 0;
    if (text.empty()) {
        *kinds = TLS_UNENCRYPTED;
        return 0;
    }
    for (std::string_view word : split_list(text, ',')) {
        // An empty element names nothing, as in the other address lists.
        if (trimmed(word).empty()) continue;
        int kind = kind_of_word(trimmed(word));
        if (kind == 0) {
            *error = format_string("invalid \"TLSAccept\" configuration parameter: '%s'", text.c_str());
            return -1;
        }
        *kinds |= kind;
    }
    if (*kinds != 0) return 0;
    *error = format_string("invalid \"TLSAccept\" configuration parameter: '%s'", text.c_str());
    return -1;
}

int tls_parse_psk_text(const std::string& text, std::vector<unsigned char>* key, std::string* reason) {
    wipe(*key);
    std::string_view digits = trimmed(text);
    for (char c : digits) {
        if (!isxdigit(static_cast<unsigned char>(c))) {
            *reason = "the key holds a character that is not a hexadecimal digit";
            return -1;
        }
    }
    if (digits.size() < psk_digits_min || digits.size() > psk_digits_max || digits.size() % 2 != 0) {
        *reason = format_string("the key must be an even number of %d to %d hexadecimal digits, not %d",
                                static_cast<int>(psk_digits_min), static_cast<int>(psk_digits_max),
                                static_cast<int>(digits.size()));
        return -1;
    }
    auto value = [](char c) { return isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10); };
    key->reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2)
        key->push_back(static_cast<unsigned char>(value(digits[i]) * 16 + value(digits[i + 1])));
    return 0;
}

int tls_init(const tls_settings& settings, std::string* error, std::vector<std::string>* warnings) {
    tls_free();
    tls_state& st = tls_loaded();
    int connect = 0, accept = 0;
    if (tls_parse_connect(settings.connect, &connect, error) != 0) return -1;
    if (tls_parse_accept(settings.accept, &accept, error) != 0) return -1;
    st.connect = connect;
    st.accept = accept;
    if (check_combination(settings, st, error) != 0) {
        st.connect = st.accept = TLS_UNENCRYPTED;
        return -1;
    }
    if (!uses(st, TLS_PSK | TLS_CERT)) return 0;

    psa_status_t status = psa_crypto_init();
    if (status != PSA_SUCCESS) {
        *error = format_string("cannot start the TLS library: psa_crypto_init() failed: %d", static_cast<int>(status));
        st.connect = st.accept = TLS_UNENCRYPTED;
        return -1;
    }
    mbedtls_entropy_init(&st.entropy);
    mbedtls_ctr_drbg_init(&st.drbg);
    mbedtls_x509_crt_init(&st.ca);
    mbedtls_x509_crl_init(&st.crl);
    mbedtls_x509_crt_init(&st.own_cert);
    mbedtls_pk_init(&st.own_key);
    st.ready = true;  // from here on tls_free releases what was made

    static const char personal[] = "kelvor_agentd";
    int rc = mbedtls_ctr_drbg_seed(&st.drbg, mbedtls_entropy_func, &st.entropy,
                                   reinterpret_cast<const unsigned char*>(personal), sizeof(personal) - 1);
    if (rc != 0) {
        *error = format_string("cannot start the TLS library: mbedtls_ctr_drbg_seed() failed: %s",
                               tls_error_text(rc).c_str());
        tls_free();
        return -1;
    }

    bool ok = true;
    if (uses(st, TLS_CERT)) {
        ok = load_certificates("TLSCAFile", settings.ca_file, &st.ca, error) == 0 &&
             (settings.crl_file.empty() || load_crl(settings.crl_file, &st.crl, error) == 0) &&
             load_certificates("TLSCertFile", settings.cert_file, &st.own_cert, error) == 0 &&
             load_key(st, settings, error, warnings) == 0;
        st.have_crl = ok && !settings.crl_file.empty();
        st.have_own_cert = ok;
        st.issuer = settings.server_cert_issuer;
        st.subject = settings.server_cert_subject;
    }
    if (ok && uses(st, TLS_PSK)) {
        ok = load_psk(st, settings, error, warnings) == 0;
        st.psk_identity = settings.psk_identity;
    }
    if (!ok) {
        tls_free();
        return -1;
    }

    int server_kinds = st.accept & (TLS_PSK | TLS_CERT);
    if (server_kinds != 0) {
        base_config(st, &st.server, MBEDTLS_SSL_IS_SERVER, server_kinds, &st.server_suites);
        if (server_kinds & TLS_PSK) mbedtls_ssl_conf_psk_cb(&st.server, tls_psk_lookup, nullptr);
        st.have_server = true;
    }
    if (st.connect != TLS_UNENCRYPTED) {
        base_config(st, &st.client, MBEDTLS_SSL_IS_CLIENT, st.connect, &st.client_suites);
        if (st.connect == TLS_PSK) {
            rc = mbedtls_ssl_conf_psk(&st.client, st.psk.data(), st.psk.size(),
                                      reinterpret_cast<const unsigned char*>(st.psk_identity.data()),
                                      st.psk_identity.size());
            if (rc != 0) {
                *error = format_string("cannot use \"TLSPSKIdentity\" and \"TLSPSKFile\": %s",
                                       tls_error_text(rc).c_str());
                tls_free();
                return -1;
            }
        }
        st.have_client = true;
    }
    return 0;
}

void tls_free() {
    tls_state& st = tls_loaded();
    if (st.have_server) mbedtls_ssl_config_free(&st.server);
    if (st.have_client) mbedtls_ssl_config_free(&st.client);  // wipes its copy of the key
    st.have_server = st.have_client = false;
    if (st.ready) {
        mbedtls_pk_free(&st.own_key);  // zeroes the private key
        mbedtls_x509_crt_free(&st.own_cert);
        mbedtls_x509_crl_free(&st.crl);
        mbedtls_x509_crt_free(&st.ca);
        mbedtls_ctr_drbg_free(&st.drbg);
        mbedtls_entropy_free(&st.entropy);
        mbedtls_psa_crypto_free();
    }
    st.ready = false;
    st.have_crl = st.have_own_cert = false;
    wipe(st.psk);
    std::vector<unsigned char>().swap(st.psk);  // its storage goes now, wiped
    wipe(st.psk_identity);
    st.issuer.clear();
    st.subject.clear();
    st.server_suites.clear();
    st.client_suites.clear();
    st.connect = st.accept = TLS_UNENCRYPTED;
}

int tls_connect_kind() { return tls_loaded().connect; }

int tls_accept_kinds() { return tls_loaded().accept; }
