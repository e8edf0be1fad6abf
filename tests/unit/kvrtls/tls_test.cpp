// The TLS parameters: their words, the key file's text, the refusals of
// combinations and files that cannot work, and the RFC 4514 form of names.
#include <gtest/gtest.h>

#include <mbedtls/x509_crt.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvrtls/tls.h"
#include "kvrtls/tls_internal.h"
#include "released_memory.h"

namespace {

// A self-signed certificate whose subject needs every kind of escape, its key,
// and a key of another pair (made with openssl req -multivalue-rdn).
const char certificate_pem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICDzCCAbWgAwIBAgIUaSZSsH0qOmEuq23rgyV9qi+deHwwCgYIKoZIzj0EAwIw\n"
    "XDELMAkGA1UEBhMCTFYxFTATBgNVBAoMDEtlbHZvciwgSW5jLjEeMAoGA1UECwwD\n"
    "b3BzMBAGCgmSJomT8ixkAQEMAjQyMRYwFAYDVQQDDA0jYWdlbnQgPG9uZT4gMCAX\n"
    "DTI2MTIyNTIxMjkzMloYDzIxMjYxMjAxMjEyOTMyWjBcMQswCQYDVQQGEwJMVjEV\n"
    "MBMGA1UECgwMS2Vsdm9yLCBJbmMuMR4wCgYDVQQLDANvcHMwEAYKCZImiZPyLGQB\n"
    "AQwCNDIxFjAUBgNVBAMMDSNhZ2VudCA8b25lPiAwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAAR4K6mrN+v9Ly3N/++MABfiUkn0p/N46tDgZCQaVVmEArH1Bi4Xu/W+\n"
    "q5C4nV7KflEPBYK05oMTKtyzL6R/YnJNo1MwUTAdBgNVHQ4EFgQUCkc85l6UsqJX\n"
    "WJOQ+080hnr/TpQwHwYDVR0jBBgwFoAUCkc85l6UsqJXWJOQ+080hnr/TpQwDwYD\n"
    "VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiBeKA576c1+haD0T2hoctrb\n"
    "3AwRjHPOb8cYbGAMNuCfSgIhAKeLGk20GccvNhguqEDc52AkEH34q9YL0Yo9QLWf\n"
    "PQSe\n"
    "-----END CERTIFICATE-----\n";
const char key_pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgDyAR2Nq/xkqi3hGu\n"
    "Et2KC/5Qb3RdIk5ZeGvevPq7utahRANCAAR4K6mrN+v9Ly3N/++MABfiUkn0p/N4\n"
    "6tDgZCQaVVmEArH1Bi4Xu/W+q5C4nV7KflEPBYK05oMTKtyzL6R/YnJN\n"
    "-----END PRIVATE KEY-----\n";
const char other_key_pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg1+IHmG8EDE9ekQjK\n"
    "aEpFQDeUM5GAGTkfc4P6le2XLHChRANCAATrUziKHWV5MuDNRU4gc2fgMsmjg/il\n"
    "o1cEOSkgONwFG8EHiIFIcM2lj/ukVRaAtpQPOiS8qLE3VAsOCJfTjIvI\n"
    "-----END PRIVATE KEY-----\n";

TEST(tls_words, connect_and_accept) {
    struct row {
        const char* text;
        bool accept;
        int kinds;  // -1: refused
    };
    const row rows[] = {
        {"", false, TLS_UNENCRYPTED},
        {"unencrypted", false, TLS_UNENCRYPTED},
        {"psk", false, TLS_PSK},
        {"cert", false, TLS_CERT},
        {"psk,cert", false, -1},
        {"PSK", false, -1},
        {"", true, TLS_UNENCRYPTED},
        {"psk", true, TLS_PSK},
        {"unencrypted,psk,cert", true, TLS_UNENCRYPTED | TLS_PSK | TLS_CERT},
        {"cert, psk", true, TLS_CERT | TLS_PSK},
        {"psk,", true, TLS_PSK},
        {",", true, -1},
        {"psk,tls", true, -1},
        {"Cert", true, -1},
    };
    for (const row& r : rows) {
        int kinds = 0;
        std::string error;
        int rc = r.accept ? tls_parse_accept(r.text, &kinds, &error) : tls_parse_connect(r.text, &kinds, &error);
        SCOPED_TRACE(std::string(r.accept ? "TLSAccept=" : "TLSConnect=") + r.text);
        if (r.kinds < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(error.find(r.accept ? "\"TLSAccept\"" : "\"TLSConnect\""), std::string::npos) << error;
        } else {
            EXPECT_EQ(rc, 0) << error;
            EXPECT_EQ(kinds, r.kinds);
        }
    }
}

TEST(tls_words, psk_file_text) {
    struct row {
        std::string text;
        size_t bytes;  // 0: refused
    };
    const std::string d32(32, 'a');
    const row rows[] = {
        {d32, 16},
        {d32 + "\n", 16},
        {"  " + d32 + "\r\n", 16},
        {std::string(512, 'F'), 256},
        {std::string(30, '0'), 0},          // too short
        {std::string(514, '0'), 0},         // too long
        {std::string(33, '1'), 0},          // odd count
        {d32.substr(0, 31) + "g", 0},       // not hexadecimal
        {d32.substr(0, 16) + " " + d32.substr(16), 0},
        {"", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<unsigned char> key;
        std::string reason;
        int rc = tls_parse_psk_text(r.text, &key, &reason);
        if (r.bytes == 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_FALSE(reason.empty());
            EXPECT_TRUE(key.empty());
        } else {
            EXPECT_EQ(rc, 0) << reason;
            EXPECT_EQ(key.size(), r.bytes);
        }
    }
    std::vector<unsigned char> key;
    std::string reason;
    ASSERT_EQ(tls_parse_psk_text("00ff10Ab" + std::string(24, '0'), &key, &reason), 0);
    EXPECT_EQ(key[0], 0x00);
    EXPECT_EQ(key[1], 0xff);
    EXPECT_EQ(key[2], 0x10);
    EXPECT_EQ(key[3], 0xab);
}

class tls_files : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kvrtls_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        write("cert.pem", certificate_pem);
        write("key.pem", key_pem);
        write("other.pem", other_key_pem);
        write("notes.pem", "no certificate here\n");
        write("agent.psk", std::string(64, 'c') + "\n");
        write("short.psk", std::string(16, 'c') + "\n");
        write("text.psk", "this is not hex at all, not at all\n");
    }
    void TearDown() override {
        tls_free();
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream out(dir_ / name, std::ios::binary);
        out << text;
        out.close();
        std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Both kinds accepted, with the PSK of the file given and the certificate fixtures.
    tls_settings psk_and_cert(const std::string& psk_name) const {
        tls_settings s;
        s.accept = "psk,cert";
        s.psk_identity = "agent one";
        s.psk_file = path(psk_name);
        s.ca_file = path("cert.pem");
        s.cert_file = path("cert.pem");
        s.key_file = path("key.pem");
        return s;
    }

    std::filesystem::path dir_;
};

TEST_F(tls_files, refusals_name_their_parameters) {
    struct row {
        const char* what;
        tls_settings settings;
        const char* error;  // nullptr: accepted
    };
    auto psk = [&](const std::string& file) {
        tls_settings s;
        s.accept = "psk";
        s.psk_identity = "agent one";
        s.psk_file = file.empty() ? "" : path(file);
        return s;
    };
    auto cert = [&](const std::string& ca, const std::string& crt, const std::string& key) {
        tls_settings s;
        s.connect = "cert";
        s.ca_file = ca.empty() ? "" : path(ca);
        s.cert_file = crt.empty() ? "" : path(crt);
        s.key_file = key.empty() ? "" : path(key);
        return s;
    };
    tls_settings no_identity = psk("agent.psk");
    no_identity.psk_identity.clear();
    tls_settings long_identity = psk("agent.psk");
    long_identity.psk_identity = std::string(129, 'i');
    tls_settings longest_identity = psk("agent.psk");
    longest_identity.psk_identity = std::string(128, 'i');
    tls_settings bad_utf8 = psk("agent.psk");
    bad_utf8.psk_identity = "agent\xff";
    tls_settings unused_psk;
    unused_psk.psk_identity = "agent one";
    tls_settings unused_subject = psk("agent.psk");
    unused_subject.server_cert_subject = "CN=server";
    tls_settings both = cert("cert.pem", "cert.pem", "key.pem");
    both.accept = "unencrypted,psk,cert";
    both.psk_identity = "agent one";
    both.psk_file = path("agent.psk");
    tls_settings bad_crl = cert("cert.pem", "cert.pem", "key.pem");
    bad_crl.crl_file = path("notes.pem");
    tls_settings bad_word;
    bad_word.connect = "tls";

    const row rows[] = {
        {"psk", psk("agent.psk"), nullptr},
        {"identity of 128 bytes", longest_identity, nullptr},
        {"certificates", cert("cert.pem", "cert.pem", "key.pem"), nullptr},
        {"all kinds", both, nullptr},
        {"bad word", bad_word, "invalid \"TLSConnect\" configuration parameter: 'tls'"},
        {"psk without identity", no_identity, "\"TLSPSKIdentity\" and \"TLSPSKFile\" must both be set"},
        {"psk without file", psk(""), "\"TLSPSKIdentity\" and \"TLSPSKFile\" must both be set"},
        {"identity too long", long_identity, "invalid \"TLSPSKIdentity\" configuration parameter: longer than 128 bytes"},
        {"identity not UTF-8", bad_utf8, "invalid \"TLSPSKIdentity\" configuration parameter: not a valid UTF-8"},
        {"key file missing", psk("absent.psk"), "cannot read \"TLSPSKFile\" file"},
        {"key too short", psk("short.psk"), "invalid \"TLSPSKFile\" file"},
        {"key not hex", psk("text.psk"), "not a hexadecimal digit"},
        {"cert without CA", cert("", "cert.pem", "key.pem"), "\"TLSCAFile\", \"TLSCertFile\" and \"TLSKeyFile\" must all be set"},
        {"cert without key", cert("cert.pem", "cert.pem", ""), "\"TLSCAFile\", \"TLSCertFile\" and \"TLSKeyFile\" must all be set"},
        {"CA file without certificate", cert("notes.pem", "cert.pem", "key.pem"), "\"TLSCAFile\" file"},
        {"key of another certificate", cert("cert.pem", "cert.pem", "other.pem"), "does not match the key of \"TLSKeyFile\""},
        {"key file is a certificate", cert("cert.pem", "cert.pem", "cert.pem"), "cannot load \"TLSKeyFile\" file"},
        {"CRL file without a CRL", bad_crl, "cannot load \"TLSCRLFile\" file"},
        {"PSK parameters unused", unused_psk, "\"TLSPSKIdentity\" is set, but neither \"TLSConnect\" nor \"TLSAccept\" uses psk"},
        {"subject unused", unused_subject, "\"TLSServerCertSubject\" is set, but neither"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string error;
        std::vector<std::string> warnings;
        int rc = tls_init(r.settings, &error, &warnings);
        if (r.error == nullptr) {
            EXPECT_EQ(rc, 0) << error;
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(error.find(r.error), std::string::npos) << error;
            // A refused configuration leaves the agent without TLS, not half set up.
            EXPECT_EQ(tls_connect_kind(), TLS_UNENCRYPTED);
            EXPECT_EQ(tls_accept_kinds(), TLS_UNENCRYPTED);
        }
        tls_free();
    }
}

// The key texts go through several buffers while they load: none of them may
// reach the heap again with a key in it, and tls_free releases the key's
// storage only once it is wiped.
TEST_F(tls_files, keys_are_wiped_before_their_memory_goes) {
    // 37 bytes: a key size that nothing else here allocates.
    const std::string psk_hex = "0123456789abcdeffedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f00a1b2c3d4e";
    std::string psk_bytes;
    for (size_t i = 0; i < psk_hex.size(); i += 2)
        psk_bytes.push_back(static_cast<char>(std::stoi(psk_hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(psk_bytes.size(), 37u);
    write("secret.psk", psk_hex + "\n");
    const std::vector<std::string> secrets = {psk_hex.substr(0, 24), psk_bytes, "DyAR2Nq/xkqi3hGu"};

    {
        // The watch itself: a released block with a secret in it is seen.
        released_memory_watch watch(secrets);
        std::vector<char> copy(psk_bytes.begin(), psk_bytes.end());
        copy = std::vector<char>();
        ASSERT_EQ(watch.found(1), 1);
    }

    tls_settings s = psk_and_cert("secret.psk");
    s.connect = "psk";
    std::string error;
    std::vector<std::string> warnings;
    {
        released_memory_watch watch(secrets);
        ASSERT_EQ(tls_init(s, &error, &warnings), 0) << error;
        EXPECT_EQ(watch.found(0), 0) << "the PSK file's text";
        EXPECT_EQ(watch.found(1), 0) << "the PSK";
        EXPECT_EQ(watch.found(2), 0) << "the private key's PEM text";
    }
    ASSERT_EQ(std::string(tls_loaded().psk.begin(), tls_loaded().psk.end()), psk_bytes);
    {
        released_memory_watch watch(secrets, psk_bytes.size());
        tls_free();
        EXPECT_EQ(watch.released_of_size(), 1) << "the PSK's storage is released at stop";
        EXPECT_EQ(watch.found(1), 0) << "the PSK";
    }
    EXPECT_TRUE(tls_loaded().psk.empty());
}

#ifndef _WIN32
TEST_F(tls_files, key_files_readable_by_others_are_told) {
    tls_settings s = psk_and_cert("agent.psk");
    std::filesystem::permissions(path("agent.psk"), std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    std::filesystem::permissions(path("key.pem"), std::filesystem::perms::group_read, std::filesystem::perm_options::add);
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_EQ(tls_init(s, &error, &warnings), 0) << error;
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("\"TLSKeyFile\" file \"" + path("key.pem") + "\" can be read by other users"), std::string::npos);
    EXPECT_NE(warnings[1].find("\"TLSPSKFile\" file \"" + path("agent.psk") + "\" can be read by other users"), std::string::npos);
}
#endif

TEST(tls_names, rfc4514_form_as_openssl_writes_it) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(certificate_pem),
                                     sizeof(certificate_pem)),
              0);
    // openssl x509 -noout -subject -nameopt RFC2253 prints this.
    const std::string expected = "CN=\\#agent \\<one\\>\\ ,UID=42+OU=ops,O=Kelvor\\, Inc.,C=LV";
    EXPECT_EQ(tls_name_text(&crt.subject), expected);
    EXPECT_EQ(tls_name_text(&crt.issuer), expected);
    mbedtls_x509_crt_free(&crt);
}

}  // namespace
