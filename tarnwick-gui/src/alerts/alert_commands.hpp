#pragma once

// The page's alert commands: list, add, update and delete rules, and mute alerts for a while.
// Arguments are one JSON object (multi-word keys camelCase: "minSize", "cooldownSeconds");
// results use snake_case keys; failures are plain texts.
//
//   list_alert_rules  {}                              -> {"rules": [rule...], "muted_seconds": n}
//   add_alert_rule    {"kind", ...rule fields}        -> the stored rule, with its "id"
//   update_alert_rule {"id", "kind", ...rule fields}  -> the stored rule
//   delete_alert_rule {"id"}                          -> null
//   mute_alerts       {"minutes"} (0 unmutes)         -> {"muted_seconds": n}

#include <nlohmann/json.hpp>

#include <tarnwick/result.hpp>

#include "app/app_state.hpp"

namespace tarnwick_gui {

// Rows of the command table. Changes to the rules are saved before they take effect, so a rule
// the file cannot hold is not kept either.
tarnwick::Result<nlohmann::ordered_json> list_alert_rules(const nlohmann::json& args, AppState& state);
tarnwick::Result<nlohmann::ordered_json> add_alert_rule(const nlohmann::json& args, AppState& state);
tarnwick::Result<nlohmann::ordered_json> update_alert_rule(const nlohmann::json& args, AppState& state);
tarnwick::Result<nlohmann::ordered_json> delete_alert_rule(const nlohmann::json& args, AppState& state);
tarnwick::Result<nlohmann::ordered_json> mute_alerts(const nlohmann::json& args, AppState& state);

}  // namespace tarnwick_gui
