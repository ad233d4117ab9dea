#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarnwick {

/// Where a text stops being well-formed UTF-8 (no overlong forms, no surrogates, nothing above
/// U+10FFFF).
struct Utf8Fault {
    std::size_t valid_up_to;  // bytes before the fault, all well formed
    std::size_t length;       // bytes of the bad sequence (1 to 3); 0 when the text ends inside a sequence
};

/// The first fault of `text`, or nothing when it is well-formed UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text) noexcept;

/// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) noexcept;

}  // namespace tarnwick
