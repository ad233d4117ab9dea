#pragma once

// The page's Content-Security-Policy: only the page's own files, inline styles, and the inline
// scripts of the served page itself, each allowed by its sha256 hash.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_gui::shell {

inline constexpr std::string_view base_content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

/// The bodies of the <script> elements without a src attribute, in document order.
std::vector<std::string_view> inline_scripts(std::string_view html);

/// "'sha256-<base64 of the SHA-256 of text>'", as a CSP source expression.
std::string sha256_source(std::string_view text);

/// The base policy followed by a script-src that allows 'self' and each inline script of `html`.
std::string content_security_policy(std::string_view html);

}  // namespace tarnwick_gui::shell
