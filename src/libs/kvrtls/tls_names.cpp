// The text forms of certificate names and of mbedTLS's errors.
#include <mbedtls/asn1.h>
#include <mbedtls/error.h>
#include <mbedtls/oid.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvrtls/tls_internal.h"

namespace {

void append_hex(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
}

bool is_text_string(int tag) {
    return tag == MBEDTLS_ASN1_UTF8_STRING || tag == MBEDTLS_ASN1_PRINTABLE_STRING || tag == MBEDTLS_ASN1_IA5_STRING ||
           tag == MBEDTLS_ASN1_T61_STRING || tag == 0x1a /* VisibleString */;
}

// An attribute value as RFC 4514 section 2.4 writes a string.
void append_value(std::string& out, const mbedtls_asn1_buf& value) {
    for (size_t i = 0; i < value.len; i++) {
        unsigned char c = value.p[i];
        bool edge_space = c == ' ' && (i == 0 || i + 1 == value.len);
        if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\' || edge_space ||
            (c == '#' && i == 0)) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            out.push_back('\\');
            append_hex(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

// A value of another kind: "#" and the hexadecimal form of its encoding.
void append_encoded(std::string& out, const mbedtls_asn1_buf& value) {
    out.push_back('#');
    append_hex(out, static_cast<unsigned char>(value.tag));
    if (value.len < 0x80) {
        append_hex(out, static_cast<unsigned char>(value.len));
    } else {
        std::vector<unsigned char> length;
        for (size_t n = value.len; n > 0; n >>= 8) length.insert(length.begin(), static_cast<unsigned char>(n & 0xff));
        append_hex(out, static_cast<unsigned char>(0x80 | length.size()));
        for (unsigned char b : length) append_hex(out, b);
    }
    for (size_t i = 0; i < value.len; i++) append_hex(out, value.p[i]);
}

std::string attribute_text(const mbedtls_x509_name& attribute) {
    std::string out;
    const char* short_name = nullptr;
    bool known = mbedtls_oid_get_attr_short_name(&attribute.oid, &short_name) == 0 && short_name != nullptr;
    if (known) {
        // RFC 4514 spells this one in capitals; the others as mbedTLS and openssl do.
        out = strcmp(short_name, "uid") == 0 ? "UID" : short_name;
    } else {
        char dotted[128];
        int n = mbedtls_oid_get_numeric_string(dotted, sizeof(dotted), &attribute.oid);
        out = n > 0 ? dotted : "?";
    }
    out.push_back('=');
    if (known && is_text_string(attribute.val.tag))
        append_value(out, attribute.val);
    else
        append_encoded(out, attribute.val);
    return out;
}

}  // namespace

std::string tls_name_text(const mbedtls_x509_name* name) {
    // The certificate holds the attributes from the most general on; RFC 4514
    // (and openssl's RFC2253 form) writes them the other way round, the
    // members of a multi-valued part included.
    struct attribute {
        std::string text;
        bool merged_with_next;
    };
    std::vector<attribute> attributes;
    for (const mbedtls_x509_name* a = name; a != nullptr; a = a->next) {
        if (a->oid.p == nullptr) continue;
        attributes.push_back({attribute_text(*a), a->MBEDTLS_PRIVATE(next_merged) != 0});
    }
    std::string out;
    for (size_t i = attributes.size(); i-- > 0;) {
        out += attributes[i].text;
        if (i > 0) out.push_back(attributes[i - 1].merged_with_next ? '+' : ',');
    }
    return out;
}

std::string tls_error_text(int code) {
    char text[200];
    mbedtls_strerror(code, text, sizeof(text));
    char with_code[240];
    snprintf(with_code, sizeof(with_code), "%s (-0x%04X)", text, static_cast<unsigned>(code < 0 ? -code : code));
    return with_code;
}
