// One TLS connection: the layer a kvr_socket carries once the handshake is
// done, the bounded handshake itself, the peer checks that the library does
// not make (issuer and subject texts), and the passive first-byte split.
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvrbase/str.h"
#include "kvrcomms/comms_socket.h"
#include "kvrlog/log.h"
#include "kvrtls/tls.h"
#include "kvrtls/tls_internal.h"
#include "threads/threads.h"

namespace {

constexpr unsigned char handshake_record = 0x16;

// What a record layer call may move at once: mbedTLS takes an int.
size_t clamp(size_t length) { return length > 16384 ? 16384 : length; }

// mbedTLS hands each handshake message to the socket on its own and reads
// each record's header and body with calls of their own: a system call each
// and, with TCP_NODELAY, a packet for every message. So the handshake's output
// is gathered and goes out a flight at a time (before the next read, and at
// its end), and input is read ahead. Once the handshake is done, records go
// straight to the socket: the transport cannot wait for a layer's leftovers.
class tls_layer final : public kvr_stream_layer {
public:
    explicit tls_layer(kvr_socket_handle h) : socket_(h) { mbedtls_ssl_init(&ssl_); }
    ~tls_layer() override {
        // One attempt: the socket is non-blocking and closes right after.
        if (established_) mbedtls_ssl_close_notify(&ssl_);
        mbedtls_ssl_free(&ssl_);
    }
    tls_layer(const tls_layer&) = delete;
    tls_layer& operator=(const tls_layer&) = delete;

    int setup(const mbedtls_ssl_config* conf, std::string* error) {
        int rc = mbedtls_ssl_setup(&ssl_, conf);
        if (rc != 0) {
            *error = "mbedtls_ssl_setup() failed: " + tls_error_text(rc);
            return -1;
        }
        mbedtls_ssl_set_bio(&ssl_, this, bio_send, bio_recv, nullptr);
        mbedtls_ssl_set_user_data_p(&ssl_, this);
        return 0;
    }

    // Sends what the handshake gathered: 0 when all is out, else
    // MBEDTLS_ERR_SSL_WANT_WRITE or MBEDTLS_ERR_NET_SEND_FAILED.
    int flush() {
        while (pending_sent_ < pending_.size()) {
            int64_t n = net_send(socket_, reinterpret_cast<const char*>(pending_.data()) + pending_sent_,
                                 pending_.size() - pending_sent_);
            if (n == NET_WOULD_BLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
            if (n <= 0) return MBEDTLS_ERR_NET_SEND_FAILED;
            pending_sent_ += static_cast<size_t>(n);
        }
        pending_.clear();
        pending_sent_ = 0;
        return 0;
    }

    int64_t recv(char* data, size_t length, bool* want_write) override {
        for (;;) {
            int rc = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(data), clamp(length));
            if (rc >= 0) return rc;
            if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
            if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
                *want_write = rc == MBEDTLS_ERR_SSL_WANT_WRITE;
                return NET_WOULD_BLOCK;
            }
            if (rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) continue;
            error_ = tls_error_text(rc);
            return -1;
        }
    }

    int64_t send(const char* data, size_t length, bool* want_write) override {
        int rc = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(data), clamp(length));
        if (rc >= 0) return rc;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            *want_write = rc == MBEDTLS_ERR_SSL_WANT_WRITE;
            return NET_WOULD_BLOCK;
        }
        error_ = tls_error_text(rc);
        return -1;
    }

    const char* error() const override { return error_.c_str(); }

    mbedtls_ssl_context ssl_;
    kvr_socket_handle socket_;
    std::string error_;
    std::string psk_identity_;     // the identity the peer offered
    bool psk_identity_known_ = false;
    bool established_ = false;

private:
    static constexpr size_t pending_limit = 65536;
    static constexpr size_t ahead_size = 4096;

    static int bio_send(void* context, const unsigned char* data, size_t length) {
        auto* layer = static_cast<tls_layer*>(context);
        if (!layer->established_) {
            if (layer->pending_.size() + length > pending_limit) {
                int rc = layer->flush();
                if (rc != 0) return rc;
            }
            layer->pending_.insert(layer->pending_.end(), data, data + length);
            return static_cast<int>(length);
        }
        int64_t n = net_send(layer->socket_, reinterpret_cast<const char*>(data), length);
        if (n == NET_WOULD_BLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
        if (n < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
        return static_cast<int>(n);
    }

    static int bio_recv(void* context, unsigned char* data, size_t length) {
        auto* layer = static_cast<tls_layer*>(context);
        // The peer answers only what it was sent.
        int rc = layer->flush();
        if (rc != 0) return rc;
        if (layer->ahead_at_ == layer->ahead_end_) {
            // A large read goes straight to the library's buffer.
            if (length >= ahead_size) return from_socket(layer->socket_, data, length);
            if (layer->ahead_.empty()) layer->ahead_.resize(ahead_size);
            int n = from_socket(layer->socket_, layer->ahead_.data(), ahead_size);
            if (n <= 0) return n;
            layer->ahead_at_ = 0;
            layer->ahead_end_ = static_cast<size_t>(n);
        }
        size_t n = std::min(length, layer->ahead_end_ - layer->ahead_at_);
        memcpy(data, layer->ahead_.data() + layer->ahead_at_, n);
        layer->ahead_at_ += n;
        return static_cast<int>(n);
    }

    static int from_socket(kvr_socket_handle h, unsigned char* data, size_t length) {
        int64_t n = net_recv(h, reinterpret_cast<char*>(data), length);
        if (n == NET_WOULD_BLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
        if (n < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
        return static_cast<int>(n);
    }

    std::vector<unsigned char> pending_;  // gathered handshake output
    size_t pending_sent_ = 0;
    std::vector<unsigned char> ahead_;    // input read ahead of the library
    size_t ahead_at_ = 0, ahead_end_ = 0;
};

// Sends the handshake's last flight within what is left of `limit_ms`.
int flush_within(kvr_socket* s, tls_layer& layer, const ms_timestamp& start, int limit_ms, std::string* error) {
    for (;;) {
        int rc = layer.flush();
        if (rc == 0) return 0;
        ms_timestamp now;
        get_ms_timestamp(&now);
        int left = limit_ms - ms_elapsed(start, now);
        if (rc != MBEDTLS_ERR_SSL_WANT_WRITE || left <= 0 || kvr_tcp_wait(s, true, left) != 0) {
            *error = rc == MBEDTLS_ERR_SSL_WANT_WRITE ? "the handshake's last flight could not be sent in time"
                                                      : tls_error_text(rc);
            return -1;
        }
    }
}

// The handshake, all of it within `timeout` seconds; a stop request ends it.
int run_handshake(kvr_socket* s, tls_layer& layer, int timeout, std::string* error) {
    ms_timestamp start;
    get_ms_timestamp(&start);
    for (;;) {
        int rc = mbedtls_ssl_handshake(&layer.ssl_);
        if (rc == 0) {
            if (flush_within(s, layer, start, timeout * 1000, error) != 0) return -1;
            break;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            ms_timestamp now;
            get_ms_timestamp(&now);
            int left = timeout * 1000 - ms_elapsed(start, now);
            if (left <= 0) {
                *error = format_string("no complete handshake within %d seconds", timeout);
                return -1;
            }
            if (kvr_tcp_wait(s, rc == MBEDTLS_ERR_SSL_WANT_WRITE, left) != 0) {
                get_ms_timestamp(&now);
                if (kvr_stop_requested())
                    *error = "interrupted by the agent's stop";
                else if (ms_elapsed(start, now) >= timeout * 1000)
                    *error = format_string("no complete handshake within %d seconds", timeout);
                else
                    *error = kvr_tcp_error();
                return -1;
            }
            continue;
        }
        layer.flush();  // the alert that tells the peer why, if it can go at once
        uint32_t flags = mbedtls_ssl_get_verify_result(&layer.ssl_);
        if (!layer.psk_identity_.empty() && !layer.psk_identity_known_) {
            *error = format_string("unknown PSK identity \"%s\"", layer.psk_identity_.c_str());
        } else if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != static_cast<uint32_t>(-1)) {
            char info[512];
            mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags);
            std::string text = info;
            for (char& c : text)
                if (c == '\n') c = ';';
            trim_right(text, "; ");
            *error = "certificate verification failed: " + text;
        } else {
            *error = tls_error_text(rc);
        }
        return -1;
    }

    const tls_state& st = tls_loaded();
    std::string identity;
    if (const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&layer.ssl_)) {
        std::string issuer = tls_name_text(&peer->issuer);
        std::string subject = tls_name_text(&peer->subject);
        if (!st.issuer.empty() && issuer != st.issuer) {
            *error = format_string("certificate issuer \"%s\" does not match \"TLSServerCertIssuer\" \"%s\"",
                                   issuer.c_str(), st.issuer.c_str());
            return -1;
        }
        if (!st.subject.empty() && subject != st.subject) {
            *error = format_string("certificate subject \"%s\" does not match \"TLSServerCertSubject\" \"%s\"",
                                   subject.c_str(), st.subject.c_str());
            return -1;
        }
        identity = "certificate \"" + subject + "\"";
    } else {
        identity = "PSK identity \"" + (layer.psk_identity_known_ ? layer.psk_identity_ : st.psk_identity) + "\"";
    }
    layer.established_ = true;
    log_write(LOG_LEVEL_DEBUG, "TLS handshake with \"%s\" done: %s, %s, %s", kvr_tcp_peer_ip(s),
              mbedtls_ssl_get_version(&layer.ssl_), mbedtls_ssl_get_ciphersuite(&layer.ssl_), identity.c_str());
    return 0;
}

// An identity as the log may show it: printable ASCII and UTF-8 as they are,
// other bytes as \xNN.
std::string printable(const unsigned char* bytes, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = bytes[i];
        if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\')
            text.push_back(static_cast<char>(c));
        else
            append_format(text, "\\x%02x", c);
    }
    return text;
}

}  // namespace

int tls_psk_lookup(void*, mbedtls_ssl_context* ssl, const unsigned char* identity, size_t length) {
    const tls_state& st = tls_loaded();
    auto* layer = static_cast<tls_layer*>(mbedtls_ssl_get_user_data_p(ssl));
    bool known = length == st.psk_identity.size() && memcmp(identity, st.psk_identity.data(), length) == 0;
    if (layer != nullptr) {
        layer->psk_identity_ = printable(identity, length);
        layer->psk_identity_known_ = known;
    }
    if (!known) return -1;
    return mbedtls_ssl_set_hs_psk(ssl, st.psk.data(), st.psk.size()) == 0 ? 0 : -1;
}

namespace {

void refuse_tls(kvr_socket* s) {
    log_write(LOG_LEVEL_WARNING, "connection from \"%s\" rejected: TLS connections are not accepted",
              kvr_tcp_peer_ip(s));
}

}  // namespace

int tls_accept_connection(kvr_socket* s, int timeout) {
    const tls_state& st = tls_loaded();
    // Plain text alone: the request is read as it always was, and its first
    // byte judged then (tls_plain_request_refused), without a look before it.
    if (st.accept == TLS_UNENCRYPTED) return 0;
    unsigned char first = 0;
    int rc = kvr_tcp_peek_byte(s, timeout, &first);
    // A peer that closes at once is an empty plain request, as it always was;
    // one that sent nothing within Timeout has had its time.
    if (rc == 0 && (st.accept & TLS_UNENCRYPTED)) return 0;
    // Where plain text is taken, a read that failed or timed out is the
    // request's failure, reported as the listener reports a failed read.
    if (rc < 0 && (st.accept & TLS_UNENCRYPTED)) return TLS_ACCEPT_READ_FAILED;
    if (rc <= 0) {
        log_write(LOG_LEVEL_DEBUG, "connection from \"%s\" sent nothing: %s", kvr_tcp_peer_ip(s),
                  rc == 0 ? "closed by peer" : kvr_tcp_error());
        return -1;
    }
    if (first != handshake_record) {
        if (st.accept & TLS_UNENCRYPTED) return 0;
        log_write(LOG_LEVEL_WARNING, "connection from \"%s\" rejected: unencrypted connections are not accepted",
                  kvr_tcp_peer_ip(s));
        return -1;
    }
    if (!st.have_server) {
        refuse_tls(s);
        return -1;
    }
    // The library drives its own waits: its calls on the socket return at once.
    if (kvr_tcp_calls_return_at_once(s) != 0) {
        log_write(LOG_LEVEL_WARNING, "TLS handshake with \"%s\" failed: %s", kvr_tcp_peer_ip(s), kvr_tcp_error());
        return -1;
    }
    net_set_no_delay(s->socket);
    auto layer = std::make_unique<tls_layer>(s->socket);
    std::string error;
    if (layer->setup(&st.server, &error) != 0 || run_handshake(s, *layer, timeout, &error) != 0) {
        log_write(LOG_LEVEL_WARNING, "TLS handshake with \"%s\" failed: %s", kvr_tcp_peer_ip(s), error.c_str());
        return -1;
    }
    s->layer = std::move(layer);
    return 0;
}

bool tls_plain_request_refused(kvr_socket* s) {
    if (tls_loaded().accept != TLS_UNENCRYPTED || s->layer || s->received_length == 0 ||
        static_cast<unsigned char>(s->buffer[0]) != handshake_record)
        return false;
    refuse_tls(s);
    return true;
}

int tls_connect_connection(kvr_socket* s, int timeout) {
    const tls_state& st = tls_loaded();
    if (st.connect == TLS_UNENCRYPTED) return 0;
    if (!st.have_client) {
        kvr_tcp_set_error("TLS is not set up for connections to servers");
        return -1;
    }
    net_set_no_delay(s->socket);
    auto layer = std::make_unique<tls_layer>(s->socket);
    std::string error;
    int rc = layer->setup(&st.client, &error);
    // Names are not the model: the issuer and subject texts are. Saying so
    // explicitly keeps the library from refusing a check without a host name.
    if (rc == 0) mbedtls_ssl_set_hostname(&layer->ssl_, nullptr);
    if (rc != 0 || run_handshake(s, *layer, timeout, &error) != 0) {
        kvr_tcp_set_error("TLS handshake failed: " + error);
        return -1;
    }
    s->layer = std::move(layer);
    return 0;
}
