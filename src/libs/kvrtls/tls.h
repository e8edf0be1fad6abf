// Encrypted connections with mbedTLS: the agent's keys and certificates,
// loaded once by the main thread and wiped at stop, and the TLS layer that an
// accepted or connected kvr_socket carries while the framed protocol runs
// inside it unchanged. TLS 1.2 and 1.3 only, no renegotiation.
#pragma once

#include <string>
#include <vector>

#include "kvrcomms/comms.h"

// Connection kinds: TLSConnect takes one, TLSAccept a set.
constexpr int TLS_UNENCRYPTED = 1;
constexpr int TLS_PSK = 2;
constexpr int TLS_CERT = 4;

// The TLS parameters as the configuration gives them (empty: not set).
struct tls_settings {
    std::string connect;  // "unencrypted" (also when empty), "psk" or "cert"
    std::string accept;   // comma list of the same words; empty: "unencrypted"
    std::string ca_file;
    std::string crl_file;
    std::string cert_file;
    std::string key_file;
    std::string server_cert_issuer;
    std::string server_cert_subject;
    std::string psk_identity;
    std::string psk_file;
};

// The kinds named by TLSConnect and TLSAccept: 0, or -1 and the message.
int tls_parse_connect(const std::string& text, int* kind, std::string* error);
int tls_parse_accept(const std::string& text, int* kinds, std::string* error);

// The key bytes of a PSK file's text: 32 to 512 hexadecimal digits, an even
// count, blanks and line ends around them allowed. 0, or -1 and the reason.
int tls_parse_psk_text(const std::string& text, std::vector<unsigned char>* key, std::string* reason);

// Checks the settings and loads every key and certificate they name, ready
// for connections in both directions. 0; or -1 and a message that names the
// parameters. `warnings` gets what is worth telling but not refusing (a key
// file that other users can read). Called again it replaces what was loaded.
int tls_init(const tls_settings& settings, std::string* error, std::vector<std::string>* warnings);
// Wipes the keys and frees everything tls_init loaded.
void tls_free();

int tls_connect_kind();  // TLS_UNENCRYPTED until tls_init says otherwise
int tls_accept_kinds();

// After the peer check of an accepted connection: looks at its first byte and
// leaves it plain text (0x16 not first, and TLSAccept lists unencrypted) or
// makes the TLS handshake within `timeout` seconds; the first byte, too, must
// come within `timeout`. 0 when the request may be read; -1 when the
// connection must be closed unanswered (logged at warning level with the
// peer's address, or at debug level when the peer sent nothing).
// TLS_ACCEPT_READ_FAILED when plain text is accepted and the first read
// failed or timed out: kvr_tcp_error() holds why, for the caller to report.
inline constexpr int TLS_ACCEPT_READ_FAILED = -2;
int tls_accept_connection(kvr_socket* s, int timeout);
// After the request of a connection that tls_accept_connection let through
// unread was received: true (logged as a refused TLS connection) when only
// plain text is accepted and the request is the start of a TLS handshake; the
// connection is then closed unanswered.
bool tls_plain_request_refused(kvr_socket* s);

// After kvr_tcp_connect to a server: the handshake TLSConnect asks for
// (nothing for unencrypted) within `timeout` seconds. 0, or -1 with the
// reason in kvr_tcp_error().
int tls_connect_connection(kvr_socket* s, int timeout);
