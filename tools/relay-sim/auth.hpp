#pragma once

// API-key check shared by the transports.

#include <optional>
#include <string>
#include <string_view>

namespace relay_sim::auth {

/// True when no key is required, or when `presented` equals `required`. The comparison takes the
/// same time whatever the keys hold (both are hashed and the digests compared in constant time),
/// so neither the content nor the length of the key leaks through timing.
bool key_matches(const std::optional<std::string>& required, std::optional<std::string_view> presented);

/// The value of the first `name` parameter of a URL query ("a=1&api_key=K"), taken verbatim.
std::optional<std::string_view> query_parameter(std::string_view query, std::string_view name);

/// %XX sequences decoded; nullopt when one is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace relay_sim::auth
