/*
 * Parses a ws or wss relay URL into host, port, Host header authority and request target, and cuts
 * the query off URLs. Parsing splits scheme, authority and target by position, drops user info and
 * the fragment, unwraps bracketed IPv6 hosts and uses 443 or 80 when no port is given.
 */
#include <tarnwick/ws/client.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tarnwick::ws_client {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The chars go to tolower as unsigned char, so bytes above 127 stay within its valid input
    // range.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

// Without a '?', find returns npos and substr keeps the whole URL.
std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// The error texts name what is wrong, never the URL itself: the query holds the API key.
Result<RelayUrl> parse_relay_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return Error{"invalid relay URL: no scheme"};
    const std::string scheme = lower(url.substr(0, scheme_end));
    RelayUrl out;
    if (scheme == "wss") {
        out.tls = true;
    } else if (scheme != "ws") {
        return Error{"unsupported URL scheme \"" + scheme + "\" (expected ws or wss)"};
    }

    std::string_view rest = url.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view target = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    target = target.substr(0, target.find('#'));

    // rfind takes the last '@', so user info that itself contains '@' is dropped whole.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Error{"invalid relay URL: unterminated IPv6 address"};
        // The brackets are left out of host: "[::1]:8443" gives host "::1" and port "8443".
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error{"invalid relay URL: bad authority"};
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        // A second colon outside brackets, as in an unbracketed IPv6 address, is rejected.
        if (port.find(':') != std::string_view::npos) return Error{"invalid relay URL: bad authority"};
    }
    if (host.empty()) return Error{"invalid relay URL: empty host"};

    // "h:" leaves port empty and counts as no port.
    const bool explicit_port = !port.empty();
    if (explicit_port) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars must use up the whole text, so "+80" or "80x" fails, while "08080" passes and
        // is stored as "8080".
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return Error{"invalid relay URL: invalid port number"};
        }
        out.port = std::to_string(value);
    } else {
        out.port = out.tls ? "443" : "80";
    }

    out.host = std::string(host);
    // A host with ':' can only have come from brackets, so it gets them back in the Host header.
    const bool bracketed = out.host.find(':') != std::string::npos;
    out.authority = bracketed ? "[" + out.host + "]" : out.host;
    if (explicit_port) out.authority += ":" + out.port;

    out.target = std::string(target);
    // An empty target becomes "/", and a target made only of a query gets "/" in front.
    if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
    return out;
}

}  // namespace tarnwick::ws_client
