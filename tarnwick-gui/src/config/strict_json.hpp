#pragma once

// Reading the small JSON files kept beside the settings file: one object, read strictly, with
// every problem named so that a warning can say what is wrong with a hand edit.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tarnwick/result.hpp>

namespace tarnwick_gui {

enum class UnknownKeys {
    /// Keys the program does not know are skipped, whatever they hold, even twice (the settings
    /// file's own rule).
    ignore,
    /// A key the program does not know is a mistyped hand edit: the file is not used.
    refuse,
};

/// What a file's top-level object may hold.
struct ObjectRules {
    std::span<const std::string_view> known_keys;
    UnknownKeys unknown_keys = UnknownKeys::refuse;
    /// How deeply arrays and objects may nest; 0 for no limit.
    std::size_t max_nesting = 0;
};

/// Parses `text` as one JSON object, refusing what the parser would otherwise let through: text
/// that is not UTF-8, a byte-order mark (it skips one), a NUL byte (it takes one for the end of the
/// input and ignores whatever follows) and a key given twice (it keeps the last). Checked keys
/// are the known ones at the top level, or every key anywhere when unknown keys are refused. The
/// error text names the first problem: "not valid UTF-8", "starts with a byte-order mark",
/// "contains a NUL byte", "nested too deeply", "not valid JSON: ...", "the key "k" is given
/// twice", "not a JSON object", "unknown key "k"".
tarnwick::Result<nlohmann::json> parse_strict_object(std::string_view text, const ObjectRules& rules);

/// `key` as a warning shows it: quoted, at most 40 bytes.
std::string quoted_key(std::string_view key);

}  // namespace tarnwick_gui
