/*
 * Checks a JSON text in stages and stops at the first failure. Cheap byte checks run first: UTF-8,
 * byte-order mark, NUL byte and nesting depth. The parser then runs with a callback that keeps one
 * key set per open object to catch a repeated key. Last, the top-level value's type and keys are
 * checked against the rules. Because of this order, a repeated key is reported before a top level
 * that is not an object, and before an unknown key.
 */
#include "config/strict_json.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tarnwick/utf8.hpp>

namespace tarnwick_gui {
namespace {

using Json = nlohmann::json;

/// How deeply arrays and objects nest, outside strings. Checked before parsing so that no input
/// can make the parser or the tree build deep structures.
std::size_t nesting(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            // Brackets inside strings are not counted, and an escaped quote does not end the
            // string, so `{"a":"[\"]"}` has depth 1.
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return deepest;
}

std::string parse_error_text(const std::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ..." without the tag.
    if (const auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
        what.erase(0, close + 2);
    return what;
}

bool is_known(const ObjectRules& rules, std::string_view key) {
    return std::find(rules.known_keys.begin(), rules.known_keys.end(), key) != rules.known_keys.end();
}

}  // namespace

std::string quoted_key(std::string_view key) { return "\"" + std::string(key.substr(0, 40)) + "\""; }

tarnwick::Result<Json> parse_strict_object(std::string_view text, const ObjectRules& rules) {
    if (!tarnwick::valid_utf8(text)) return tarnwick::Error{"not valid UTF-8"};
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return tarnwick::Error{"starts with a byte-order mark"};
    if (text.find('\0') != std::string_view::npos) return tarnwick::Error{"contains a NUL byte"};
    // The scan runs before parsing, so text deeper than the limit never reaches the parser; a
    // limit of 0 skips the scan entirely.
    if (rules.max_nesting != 0 && nesting(text) > rules.max_nesting) return tarnwick::Error{"nested too deeply"};

    const bool check_every_key = rules.unknown_keys == UnknownKeys::refuse;
    std::vector<std::set<std::string>> keys;  // one set per object being parsed
    std::optional<std::string> duplicate;
    // `depth` is the parser's nesting level, and keys of the top-level object arrive at 1. When
    // unknown keys are ignored, only known top-level keys are checked, so an unknown key may
    // repeat. Only the first repeat is kept, and returning true keeps every value in the tree.
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
        if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        if (event == Json::parse_event_t::key && !keys.empty() && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            const bool checked = check_every_key || (depth == 1 && is_known(rules, key));
            if (checked && !keys.back().insert(key).second && !duplicate) duplicate = key;
        }
        return true;
    };
    Json object;
    try {
        object = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception& e) {
        return tarnwick::Error{"not valid JSON: " + parse_error_text(e)};
    }
    // A repeat anywhere, even inside a top-level array, is reported before the type check below.
    if (duplicate) return tarnwick::Error{"the key " + quoted_key(*duplicate) + " is given twice"};
    if (!object.is_object()) return tarnwick::Error{"not a JSON object"};
    // Repeats are already excluded here, so each top-level key is seen once.
    if (rules.unknown_keys == UnknownKeys::refuse) {
        for (const auto& [key, value] : object.items())
            if (!is_known(rules, key)) return tarnwick::Error{"unknown key " + quoted_key(key)};
    }
    return object;
}

}  // namespace tarnwick_gui
