#pragma once

// The relay's text messages: JSON objects whose "type" says what they are.

#include <string_view>

namespace tarnwick::ws_client::detail {

enum class TextKind {
    not_json,  // ignored
    ping,      // "type" is the string "Ping": answer with the pong message
    status,    // "type" is the string "Status"
    unknown,   // anything else, including no "type" or a non-string one
};

/// Validates the whole text as JSON without building a document (a relay frame may be large or
/// deeply nested) and looks only at the top-level "type" entry; a repeated key counts last.
TextKind classify_text(std::string_view text);

}  // namespace tarnwick::ws_client::detail
