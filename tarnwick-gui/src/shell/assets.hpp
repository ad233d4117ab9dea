#pragma once

// The embedded page files (a compressed GResource) served to the web view through the "app" URI
// scheme, so the page loads from app://orlo/index.html and nothing comes from the network.

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace tarnwick_gui::shell {

inline constexpr std::string_view asset_scheme = "app";
inline constexpr std::string_view asset_host = "orlo";
inline constexpr std::string_view page_uri = "app://orlo/index.html";
inline constexpr std::string_view resource_root = "/com/kestavine/tarnwick";

/// Registers the compiled-in resources with GIO. Idempotent.
void register_resources();

/// The content of a page file ("/index.html", "/main.js", "/styles.css"); empty when unknown.
std::optional<std::string> read_asset(std::string_view path);

/// Serves the page files on `context` under the "app" scheme, marked secure.
void install_asset_scheme(WebKitWebContext* context);

/// Whether a navigation to `uri` stays on the embedded page.
bool is_page_uri(std::string_view uri);

}  // namespace tarnwick_gui::shell
