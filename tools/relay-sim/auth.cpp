/*
 * Provides helpers for checking a client's API key. query_parameter finds a value in a raw URL
 * query, percent_decode undoes %XX escapes, and key_matches hashes the required key and the
 * presented key with SHA-256, then compares the digests with CRYPTO_memcmp.
 */
#include "auth.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace relay_sim::auth {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// -1 marks a character that is not a hex digit, which percent_decode turns into a rejection.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool key_matches(const std::optional<std::string>& required, std::optional<std::string_view> presented) {
    if (!required) return true;
    const Digest expected = sha256(*required);
    // A missing key is hashed as empty so that both paths do the same work. The has_value check on
    // return stops a missing key from matching a required empty one.
    const Digest actual = sha256(presented.value_or(std::string_view{}));
    const bool equal = CRYPTO_memcmp(expected.data(), actual.data(), expected.size()) == 0;
    return equal && presented.has_value();
}

std::optional<std::string_view> query_parameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // Only the text before '=' is compared. For "a=1&api_key=K" and the name api_key the
        // result is "K", and a bare "api_key" gives an empty value.
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Needs two characters after '%': for "a%2" (size 3, i = 1), 3 >= 3, so it is rejected.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "%2f" gives 2*16 + 15 = 47. '+' is not turned into a space.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

}  // namespace relay_sim::auth
