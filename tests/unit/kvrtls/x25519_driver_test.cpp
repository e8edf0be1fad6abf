// X25519 as TLS reaches it through PSA (and so through our HACL* driver):
// RFC 7748's vectors, small-order peer points refused, keys and secrets that
// agree with OpenSSL's, and the built-in code still serving other curves.
#include <gtest/gtest.h>

#include <psa/crypto.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mbedtls_accel/kvr_psa_x25519.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes from_hex(const std::string& hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const bytes& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class x25519 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS); }
    void TearDown() override {
        for (psa_key_id_t id : keys_) psa_destroy_key(id);
    }

    static psa_key_attributes_t pair_attributes(psa_ecc_family_t family = PSA_ECC_FAMILY_MONTGOMERY, size_t bits = 255) {
        psa_key_attributes_t a = PSA_KEY_ATTRIBUTES_INIT;
        psa_set_key_type(&a, PSA_KEY_TYPE_ECC_KEY_PAIR(family));
        psa_set_key_bits(&a, bits);
        psa_set_key_usage_flags(&a, PSA_KEY_USAGE_DERIVE | PSA_KEY_USAGE_EXPORT);
        psa_set_key_algorithm(&a, PSA_ALG_ECDH);
        return a;
    }

    psa_key_id_t imported(const bytes& scalar) {
        psa_key_attributes_t a = pair_attributes();
        psa_key_id_t id = 0;
        EXPECT_EQ(psa_import_key(&a, scalar.data(), scalar.size(), &id), PSA_SUCCESS);
        keys_.push_back(id);
        return id;
    }

    psa_key_id_t generated(psa_ecc_family_t family = PSA_ECC_FAMILY_MONTGOMERY, size_t bits = 255) {
        psa_key_attributes_t a = pair_attributes(family, bits);
        psa_key_id_t id = 0;
        EXPECT_EQ(psa_generate_key(&a, &id), PSA_SUCCESS);
        keys_.push_back(id);
        return id;
    }

    static bytes public_of(psa_key_id_t id) {
        bytes out(PSA_EXPORT_PUBLIC_KEY_MAX_SIZE);
        size_t length = 0;
        EXPECT_EQ(psa_export_public_key(id, out.data(), out.size(), &length), PSA_SUCCESS);
        out.resize(length);
        return out;
    }

    static psa_status_t agree(psa_key_id_t id, const bytes& peer, bytes& secret) {
        secret.assign(64, 0);
        size_t length = 0;
        psa_status_t status = psa_raw_key_agreement(PSA_ALG_ECDH, id, peer.data(), peer.size(), secret.data(), secret.size(), &length);
        secret.resize(status == PSA_SUCCESS ? length : 0);
        return status;
    }

    std::vector<psa_key_id_t> keys_;
};

// RFC 7748, section 5.2: scalar, u-coordinate, result. The second u has its
// top bit set, which X25519 must ignore.
TEST_F(x25519, scalar_multiplication_vectors) {
    struct row {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const row rows[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const row& r : rows) {
        bytes secret;
        ASSERT_EQ(agree(imported(from_hex(r.scalar)), from_hex(r.u), secret), PSA_SUCCESS) << r.scalar;
        EXPECT_EQ(to_hex(secret), r.out) << r.scalar;
    }
}

// RFC 7748, section 5.2, the iterated form: k = u = 9, then k, u = X25519(k, u), k.
// Run on the driver's entry point itself, 1000 rounds.
TEST_F(x25519, iterated_vectors) {
    psa_key_attributes_t a = pair_attributes();
    bytes k(32, 0), u(32, 0), next(32, 0);
    k[0] = u[0] = 9;
    for (int round = 1; round <= 1000; ++round) {
        size_t length = 0;
        ASSERT_EQ(kvr_x25519_transparent_key_agreement(&a, k.data(), k.size(), PSA_ALG_ECDH, u.data(), u.size(), next.data(), next.size(), &length),
                  PSA_SUCCESS);
        ASSERT_EQ(length, 32u);
        u = k;
        k = next;
        if (round == 1) {
            EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748, section 6.1: Alice's and Bob's public keys and their shared secret.
TEST_F(x25519, diffie_hellman_vectors) {
    const char* alice_public = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    const char* bob_public = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
    psa_key_id_t alice = imported(from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    psa_key_id_t bob = imported(from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(to_hex(public_of(alice)), alice_public);
    EXPECT_EQ(to_hex(public_of(bob)), bob_public);
    bytes alice_secret, bob_secret;
    ASSERT_EQ(agree(alice, from_hex(bob_public), alice_secret), PSA_SUCCESS);
    ASSERT_EQ(agree(bob, from_hex(alice_public), bob_secret), PSA_SUCCESS);
    EXPECT_EQ(to_hex(alice_secret), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(bob_secret, alice_secret);
}

// A peer point of small order (or an encoding of one) would make the secret
// all zeros whatever our key: refused, as a wrong length is.
TEST_F(x25519, refuses_small_order_and_malformed_peers) {
    const std::string ff30(60, 'f');
    const std::string peers[] = {
        std::string(64, '0'),                                                  // 0
        "01" + std::string(62, '0'),                                           // 1
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",    // order 8
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",    // order 8
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",    // the same, top bit set
        "ec" + ff30 + "7f",                                                    // p - 1
        "ed" + ff30 + "7f",                                                    // p, that is 0
        "ee" + ff30 + "7f",                                                    // p + 1, that is 1
        std::string(62, '0') + "80",                                           // 0 with the top bit set
        "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c",      // 31 bytes
        "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c00",  // 33 bytes
    };
    psa_key_id_t key = generated();
    for (const std::string& peer : peers) {
        bytes secret;
        EXPECT_EQ(agree(key, from_hex(peer), secret), PSA_ERROR_INVALID_ARGUMENT) << peer;
        EXPECT_TRUE(secret.empty()) << peer;
    }
}

// Made keys are clamped scalars, differ from each other, and agree pairwise.
TEST_F(x25519, generated_keys_agree) {
    std::vector<bytes> privates;
    std::vector<psa_key_id_t> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(generated());
        bytes scalar(32);
        size_t length = 0;
        ASSERT_EQ(psa_export_key(ids.back(), scalar.data(), scalar.size(), &length), PSA_SUCCESS);
        ASSERT_EQ(length, 32u);
        EXPECT_EQ(scalar[0] & 7, 0);
        EXPECT_EQ(scalar[31] & 0xc0, 0x40);
        for (const bytes& other : privates) EXPECT_NE(other, scalar);
        privates.push_back(scalar);
    }
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
        bytes one, two;
        ASSERT_EQ(agree(ids[i], public_of(ids[i + 1]), one), PSA_SUCCESS);
        ASSERT_EQ(agree(ids[i + 1], public_of(ids[i]), two), PSA_SUCCESS);
        EXPECT_EQ(one.size(), 32u);
        EXPECT_EQ(one, two);
    }
}

// Whatever the driver leaves alone still works through the built-in code: a
// P-256 exchange, and the public key of a key that is only a public key.
TEST_F(x25519, other_keys_fall_back) {
    psa_key_id_t one = generated(PSA_ECC_FAMILY_SECP_R1, 256);
    psa_key_id_t two = generated(PSA_ECC_FAMILY_SECP_R1, 256);
    bytes a, b;
    ASSERT_EQ(agree(one, public_of(two), a), PSA_SUCCESS);
    ASSERT_EQ(agree(two, public_of(one), b), PSA_SUCCESS);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a, b);

    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_PUBLIC_KEY(PSA_ECC_FAMILY_MONTGOMERY));
    psa_set_key_bits(&attributes, 255);
    const bytes bob_public = from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    psa_key_id_t id = 0;
    ASSERT_EQ(psa_import_key(&attributes, bob_public.data(), bob_public.size(), &id), PSA_SUCCESS);
    keys_.push_back(id);
    EXPECT_EQ(public_of(id), bob_public);
}

#ifndef _WIN32
// Keys that OpenSSL makes, and secrets that `openssl pkeyutl -derive` gets.
class x25519_openssl : public x25519 {
protected:
    void SetUp() override {
        x25519::SetUp();
        char pattern[] = "/tmp/kvr_x25519_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        x25519::TearDown();
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static void openssl(const std::string& arguments) {
        std::string command = "openssl " + arguments + " 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    bytes read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), {});
    }

    // The last 32 bytes of a DER X25519 private (PKCS#8) or public (SPKI) key.
    static bytes raw(const bytes& der) {
        EXPECT_GE(der.size(), 32u);
        return der.size() < 32 ? bytes() : bytes(der.end() - 32, der.end());
    }

    void write_public(const std::string& name, const bytes& key) const {
        bytes der = from_hex("302a300506032b656e032100");
        der.insert(der.end(), key.begin(), key.end());
        std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    }

    // An OpenSSL key pair: its raw private scalar and raw public key.
    void make(const std::string& name, bytes& scalar, bytes& pub) {
        openssl("genpkey -algorithm X25519 -outform DER -out " + path(name + ".der"));
        openssl("pkey -inform DER -in " + path(name + ".der") + " -pubout -outform DER -out " + path(name + ".pub.der"));
        scalar = raw(read(name + ".der"));
        pub = raw(read(name + ".pub.der"));
    }

    bytes derive(const std::string& key, const std::string& peer) {
        openssl("pkeyutl -derive -keyform DER -inkey " + path(key + ".der") + " -peerform DER -peerkey " + path(peer) + " -out " + path("secret"));
        return read("secret");
    }

    std::filesystem::path dir_;
};

TEST_F(x25519_openssl, agrees_with_openssl) {
    for (int round = 0; round < 3; ++round) {
        bytes a_scalar, a_public, b_scalar, b_public;
        ASSERT_NO_FATAL_FAILURE(make("a", a_scalar, a_public));
        ASSERT_NO_FATAL_FAILURE(make("b", b_scalar, b_public));

        // OpenSSL's key pair through PSA: the same public key, the same secret.
        psa_key_id_t a = imported(a_scalar);
        EXPECT_EQ(public_of(a), a_public);
        bytes ours;
        ASSERT_EQ(agree(a, b_public, ours), PSA_SUCCESS);
        bytes theirs = derive("a", "b.pub.der");
        EXPECT_EQ(theirs.size(), 32u);
        EXPECT_EQ(ours, theirs);

        // A key PSA made, met by OpenSSL's key from the other side.
        psa_key_id_t made = generated();
        write_public("made.pub.der", public_of(made));
        ASSERT_EQ(agree(made, b_public, ours), PSA_SUCCESS);
        theirs = derive("b", "made.pub.der");
        EXPECT_EQ(theirs.size(), 32u);
        EXPECT_EQ(ours, theirs);
    }
}
#endif

}  // namespace
