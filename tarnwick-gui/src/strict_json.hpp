#pragma once

// Reading the small JSON files kept beside the settings file: one object, read strictly.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick_gui {

/// Parses `text` as one JSON object, refusing what the parser would otherwise let through: a
/// byte-order mark (it skips one), a NUL byte (it takes one for the end of the input and ignores
/// whatever follows) and a known key given twice (it keeps the last). Absent when the text is not
/// such an object.
template <class IsKnownKey>
std::optional<nlohmann::json> parse_strict_object(std::string_view text, IsKnownKey is_known_key) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;

    std::set<std::string> seen;
    bool duplicate = false;
    auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (is_known_key(key) && !seen.insert(key).second) duplicate = true;
        }
        return true;
    };
    auto object = nlohmann::json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
    if (object.is_discarded() || duplicate || !object.is_object()) return std::nullopt;
    return object;
}

}  // namespace tarnwick_gui
