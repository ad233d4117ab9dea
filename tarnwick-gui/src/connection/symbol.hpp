#pragma once

// The one spelling of a symbol: what a connect subscribes to and what an alert rule is for.

#include <string>
#include <string_view>

namespace tarnwick_gui {

/// Trims white space at both ends, then upper-cases.
std::string normalize_symbol(std::string_view symbol);

}  // namespace tarnwick_gui
