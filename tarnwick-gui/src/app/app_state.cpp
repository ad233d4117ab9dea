/*
 * Builds the one backend state record from the start-up values; the book starts from an empty
 * symbol string and every other field takes its in-class default.
 */
#include "app/app_state.hpp"

#include <utility>

namespace tarnwick_gui {

AppState::AppState(std::uint64_t depth_, std::int32_t ibkr_rows_, bool luld_enabled_, AppSettings settings_)
    : ibkr_rows(ibkr_rows_),
      depth(depth_),
      luld_enabled(luld_enabled_),
      book(tarnwick::book::make(std::string())),
      settings(std::move(settings_)) {}

// Shared ownership lets the commands and background tasks each hold the record.
std::shared_ptr<AppState> make_app_state(std::uint64_t depth, std::int32_t ibkr_rows, bool luld_enabled,
                                         AppSettings settings) {
    return std::make_shared<AppState>(depth, ibkr_rows, luld_enabled, std::move(settings));
}

}  // namespace tarnwick_gui
