/*
 * Serves the page files bundled as GIO resources to WebKit under a custom URI scheme. Each request
 * is first checked against `asset_host`. Its path is then mapped by `find_asset` to a resource
 * under web/ with a content type, the bytes are looked up, and the reply is sent with "no-store"
 * caching, plus a content security policy built from the text of index.html. `register_resources`
 * registers the bundle once and must run before any lookup, which is why `read_asset` and
 * `install_asset_scheme` both call it. `read_asset` follows the same path rules without a host,
 * and `is_page_uri` tests whether a URI is under the page prefix.
 */
#include "shell/assets.hpp"

#include <utility>

#include <gio/gio.h>

#include "app/glib_ptr.hpp"
#include "shell/csp.hpp"

// Registers the resource bundle with GIO; it is reached only through `register_resources`.
extern "C" void orlo_resources_register_resource(void);

namespace tarnwick_gui::shell {
namespace {

struct Asset {
    std::string_view path;
    std::string_view content_type;
};

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

// Only these three extensions are served; any other path ends as "not found".
constexpr ContentType content_types[] = {
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".css", "text/css"},
};

// The page files are what the resource bundle holds under web/ (data/orlo.gresource.xml lists them),
// of the kinds a page loads; any other path is "not found". A path with a dot segment or an empty one
// (which could climb out of web/) is refused before any lookup.
std::optional<Asset> find_asset(std::string_view path) {
    // The root and an empty path both serve "/index.html".
    if (path == "/" || path.empty()) path = "/index.html";
    // "/." catches both "/../x.js" and hidden names such as "/.x.js"; "//" catches empty segments,
    // so "/a//b.js" is refused.
    if (path.front() != '/' || path.find("/.") != std::string_view::npos || path.find("//") != std::string_view::npos)
        return std::nullopt;
    for (const ContentType& kind : content_types) {
        // The path must have at least one character between the slash and the extension: "/a.js"
        // (5 > 4) passes, while "/.js" (4) does not.
        if (path.size() > kind.extension.size() + 1 && path.ends_with(kind.extension)) return Asset{path, kind.type};
    }
    return std::nullopt;
}

GBytesPtr lookup(const Asset& asset) {
    // For example, the path "/app.js" is looked up as `resource_root` + "/web/app.js".
    const std::string resource = std::string(resource_root) + "/web" + std::string(asset.path);
    // No error is asked for; a missing resource gives a null pointer, which the callers treat as
    // "not found".
    return GBytesPtr(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

void finish_not_found(WebKitURISchemeRequest* request) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer /*user_data*/) {
    const char* host_c = nullptr;
    // The host is taken from the full request URI; a URI that cannot be parsed leaves it null,
    // which ends as "not found".
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    if (uri != nullptr) host_c = g_uri_get_host(uri);
    const bool right_host = host_c != nullptr && asset_host == host_c;
    if (uri != nullptr) g_uri_unref(uri);

    // A request for any other host is refused without a lookup.
    const std::optional<Asset> asset =
        right_host ? find_asset(webkit_uri_scheme_request_get_path(request)) : std::nullopt;
    GBytesPtr bytes = asset ? lookup(*asset) : nullptr;
    if (!bytes) {
        finish_not_found(request);
        return;
    }

    gsize size = 0;
    // `data` points into `bytes` and is used only for the content security policy, while `bytes`
    // is still held.
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(asset->content_type).c_str());

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // Only index.html gets a policy, and it is worked out from that file's own text.
    if (asset->path == "/index.html") {
        const std::string policy = content_security_policy(std::string_view(data, size));
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    // The response takes ownership of the headers.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_resources() {
    // A function-local static runs its initializer once, even with concurrent callers, so the
    // bundle is registered only once.
    static const bool registered = [] {
        orlo_resources_register_resource();
        return true;
    }();
    (void)registered;
}

// This function applies the same path rules as `serve` but no host check, and returns the file's
// bytes as a string.
std::optional<std::string> read_asset(std::string_view path) {
    register_resources();
    const std::optional<Asset> asset = find_asset(path);
    if (!asset) return std::nullopt;
    GBytesPtr bytes = lookup(*asset);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return std::string(data, size);
}

void install_asset_scheme(WebKitWebContext* context) {
    register_resources();
    const std::string scheme(asset_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
    // The scheme is also registered as secure with WebKit's security manager.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
}

bool is_page_uri(std::string_view uri) {
    const std::string prefix = std::string(asset_scheme) + "://" + std::string(asset_host) + "/";
    return uri.substr(0, prefix.size()) == prefix;
}

}  // namespace tarnwick_gui::shell
