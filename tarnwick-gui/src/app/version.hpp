#pragma once

#include <string>
#include <string_view>

#include <orlo/version.hpp>

namespace tarnwick_gui {

/// The package version and the short source revision, as the page footer and the title show it.
inline constexpr std::string_view version_text = orlo::version_text;

/// "Orlo v0.9.85 (f0d45912)", the title after a disconnect.
inline std::string idle_title() { return std::string("Orlo v") + std::string(version_text); }

/// "ABAT — Orlo v0.9.85 (f0d45912)", the title while connected to a symbol.
inline std::string connected_title(std::string_view symbol) { return std::string(symbol) + " — " + idle_title(); }

}  // namespace tarnwick_gui
