/*
 * Lists every page command as one constexpr table of names and handlers. run builds the shell's
 * allow-list from this table and uses find_command to answer immediate commands on the main
 * thread. A compile-time check rejects duplicate names, and lookup scans the rows in table order.
 */
#include "commands/command_table.hpp"

#include <array>

#include "alerts/alert_commands.hpp"
#include "commands/commands.hpp"
#include "recording/recording_control.hpp"

namespace tarnwick_gui {
namespace {

// Adding a row is enough for the shell to let the command through, since its allow-list is built
// from these names.
constexpr auto table = std::to_array<CommandEntry>({
    {"connect", connect_command},
    {"disconnect", disconnect_command},
    {"set_depth", set_depth_command},
    {"set_stats_visible", set_stats_visible_command},
    {"set_always_on_top", set_always_on_top_command},
    {"set_luld_enabled", set_luld_enabled_command},
    {"get_state", get_state_command},
    {"get_settings", get_settings_command},
    {"save_settings", save_settings_command},
    {"close_window", close_window_command},
    {"get_version", get_version_command},
    {"get_view_settings", get_view_settings_command},
    {"save_view_settings", save_view_settings_command},
    {"get_direct_settings", get_direct_settings_command},
    {"save_direct_settings", save_direct_settings_command},
    {"list_alert_rules", on_state<list_alert_rules>},
    {"add_alert_rule", on_state<add_alert_rule>},
    {"update_alert_rule", on_state<update_alert_rule>},
    {"delete_alert_rule", on_state<delete_alert_rule>},
    {"mute_alerts", on_state<mute_alerts>},
    {"get_recording", get_recording_command},
    {"set_recording", set_recording_command},
    {"set_recording_limit", set_recording_limit_command},
    {"set_replay", set_replay_command},
    {"set_replay_speed", set_replay_speed_command},
});

// Compares every pair of rows at compile time, so a duplicate name stops the build instead of
// silently hiding the later row from find_command.
constexpr bool names_are_unique() {
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = i + 1; j < table.size(); ++j)
            if (table[i].name == table[j].name) return false;
    return true;
}
static_assert(names_are_unique(), "two rows of the command table have the same name");

}  // namespace

std::span<const CommandEntry> command_table() { return table; }

// Returns the first matching row or nullptr; the pointer stays valid for the whole program because
// the table is static.
const CommandEntry* find_command(std::string_view name) {
    for (const CommandEntry& entry : table)
        if (entry.name == name) return &entry;
    return nullptr;
}

}  // namespace tarnwick_gui
