/*
 * Builds the page's Content-Security-Policy header. It finds the bodies of the inline <script>
 * elements with a case-insensitive scan of the HTML text, hashes each one with SHA-256 and adds
 * them as hash sources after script-src 'self'. The hashed bytes are exactly those between the
 * tag's '>' and "</script", so the browser sees the same text.
 */
#include "shell/csp.hpp"

#include <array>
#include <cctype>

#include <glib.h>

#include "app/glib_ptr.hpp"

namespace tarnwick_gui::shell {
namespace {

// Only `text` is lowered, so `prefix` must be given in lower case.
bool starts_with_icase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
    }
    return true;
}

std::size_t find_icase(std::string_view text, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (starts_with_icase(text, i, needle)) return i;
    }
    return std::string_view::npos;
}

// "src" counts only at the start of an attribute name and followed, after optional spaces, by '='.
// `type="module" src="x.js"` matches; `data-src=x` and `srcset=x` do not.
bool has_src_attribute(std::string_view attributes) {
    for (std::size_t at = find_icase(attributes, "src", 0); at != std::string_view::npos;
         at = find_icase(attributes, "src", at + 1)) {
        const bool starts_name = at == 0 || std::isspace(static_cast<unsigned char>(attributes[at - 1]));
        std::size_t after = at + 3;
        while (after < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[after]))) ++after;
        if (starts_name && after < attributes.size() && attributes[after] == '=') return true;
    }
    return false;
}

}  // namespace

// The returned views point into `html`, which must outlive them. An unclosed tag or element stops
// the scan.
std::vector<std::string_view> inline_scripts(std::string_view html) {
    std::vector<std::string_view> scripts;
    std::size_t at = 0;
    while ((at = find_icase(html, "<script", at)) != std::string_view::npos) {
        const std::size_t tag_end = html.find('>', at);
        if (tag_end == std::string_view::npos) break;
        const std::size_t body_start = tag_end + 1;
        const std::size_t close = find_icase(html, "</script", body_start);
        if (close == std::string_view::npos) break;
        // 7 is the length of "<script"; the attributes run up to the tag's '>'.
        const std::string_view attributes = html.substr(at + 7, tag_end - (at + 7));
        if (!has_src_attribute(attributes)) scripts.push_back(html.substr(body_start, close - body_start));
        // 8 skips "</script" before the next search.
        at = close + 8;
    }
    return scripts;
}

// A 32-byte digest, base64-encoded into 44 characters with one '=' of padding.
std::string sha256_source(std::string_view text) {
    std::array<guint8, 32> digest{};
    gsize digest_len = digest.size();
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    g_checksum_get_digest(checksum, digest.data(), &digest_len);
    g_checksum_free(checksum);
    const GCharPtr base64(g_base64_encode(digest.data(), digest_len));
    return "'sha256-" + std::string(base64.get()) + "'";
}

// For two inline scripts this yields the base policy, then " script-src 'self' 'sha256-…'
// 'sha256-…';".
std::string content_security_policy(std::string_view html) {
    std::string policy(base_content_security_policy);
    policy += " script-src 'self'";
    for (const std::string_view script : inline_scripts(html)) {
        policy += ' ';
        policy += sha256_source(script);
    }
    policy += ';';
    return policy;
}

}  // namespace tarnwick_gui::shell
