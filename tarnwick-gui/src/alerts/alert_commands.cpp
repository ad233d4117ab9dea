/*
 * Carries out the page's alert commands on the engine in AppState. Each command that changes rules
 * builds the new list from a copy of engine.rules() and saves it with save_alerts. Only after the
 * save succeeds does it apply the same change to the engine, so a failed write leaves both the
 * file and the engine as they were. Ids are read by id_arg, and mute state is reported in whole
 * seconds rounded up.
 */
#include "alerts/alert_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "alerts/alerts_file.hpp"
#include "commands/command_args.hpp"

namespace tarnwick_gui {
namespace {

using tarnwick::Error;
using Json = nlohmann::ordered_json;
using Result = tarnwick::Result<Json>;

// Accepts an unsigned JSON number, or a signed integer that is not negative, up to 0xFFFFFFFF;
// floats such as 3.0 and negative numbers are refused. The || short-circuits, so get<uint64_t>
// never runs on a negative value.
tarnwick::Result<std::uint32_t> id_arg(const nlohmann::json& args) {
    auto arg = require_arg(args, "id");
    if (!arg) return arg.error();
    const nlohmann::json& v = **arg;
    const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    if (!whole || v.get<std::uint64_t>() > 0xFFFFFFFFu) return wrong_argument_type("id", "a non-negative integer");
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// Rounds up, so a mute with 0.2 s left shows 1; it reads 0 only when the remaining time is zero.
std::int64_t whole_seconds(AlertClock::duration d) {
    return static_cast<std::int64_t>(std::ceil(std::chrono::duration<double>(d).count()));
}

Json mute_json(const AlertEngine& engine) {
    Json out = Json::object();
    out["muted_seconds"] = whole_seconds(engine.mute_remaining(AlertClock::now()));
    return out;
}

Error save_failed(const Error& io) { return Error{"Could not save the alert rules: " + io.message}; }

}  // namespace

Result list_alert_rules(const nlohmann::json& /*args*/, AppState& state) {
    Json out = Json::object();
    out["rules"] = Json::array();
    for (const AlertRule& rule : state.alerts.engine.rules()) out["rules"].push_back(rule_to_json(rule));
    // Reuses mute_json so this list and mute_alerts report the same rounded number.
    out["muted_seconds"] = mute_json(state.alerts.engine)["muted_seconds"];
    return out;
}

Result add_alert_rule(const nlohmann::json& args, AppState& state) {
    // Keys are camelCase, and strict_keys is false, so keys the parser does not know do not fail
    // the command.
    auto rule = rule_from_json(args, KeyStyle::camel, /*strict_keys=*/false);
    if (!rule) return rule.error();
    AlertEngine& engine = state.alerts.engine;
    // Checked before saving as well as inside engine.add, so a full list is refused without
    // writing the file.
    if (engine.rules().size() >= max_alert_rules)
        return Error{"There are already " + std::to_string(max_alert_rules) + " alert rules"};
    // The saved copy carries engine.next_id(); engine.add assigns its own id, and the reply is
    // looked up by the id add returns.
    rule->id = engine.next_id();
    auto next = engine.rules();
    next.push_back(*rule);
    // Saving first means a failed write leaves the engine untouched, and the caller gets the I/O
    // error with a prefix.
    if (auto saved = save_alerts(next); !saved) return save_failed(saved.error());
    auto id = engine.add(*rule);
    if (!id) return id.error();
    return rule_to_json(*engine.find(*id));
}

Result update_alert_rule(const nlohmann::json& args, AppState& state) {
    auto id = id_arg(args);
    if (!id) return id.error();
    AlertEngine& engine = state.alerts.engine;
    // The id is checked before the fields are parsed, so an unknown id is reported instead of a
    // field error.
    if (!engine.find(*id)) return Error{"No alert rule with id " + std::to_string(*id)};
    auto rule = rule_from_json(args, KeyStyle::camel, /*strict_keys=*/false);
    if (!rule) return rule.error();
    // The id from the arguments replaces whatever the parse produced.
    rule->id = *id;
    auto next = engine.rules();
    // Replaces the rule in place in the copy, so it keeps its position in both the file and the
    // engine.
    std::replace_if(
        next.begin(), next.end(), [&](const AlertRule& r) { return r.id == *id; }, *rule);
    if (auto saved = save_alerts(next); !saved) return save_failed(saved.error());
    // engine.update also clears the rule's runtime state, so the changed rule starts fresh.
    engine.update(*rule);
    return rule_to_json(*rule);
}

Result delete_alert_rule(const nlohmann::json& args, AppState& state) {
    auto id = id_arg(args);
    if (!id) return id.error();
    AlertEngine& engine = state.alerts.engine;
    if (!engine.find(*id)) return Error{"No alert rule with id " + std::to_string(*id)};
    auto next = engine.rules();
    std::erase_if(next, [&](const AlertRule& r) { return r.id == *id; });
    if (auto saved = save_alerts(next); !saved) return save_failed(saved.error());
    engine.remove(*id);
    return Json(nullptr);
}

Result mute_alerts(const nlohmann::json& args, AppState& state) {
    auto arg = require_arg(args, "minutes");
    if (!arg) return arg.error();
    const nlohmann::json& v = **arg;
    if (!v.is_number()) return wrong_argument_type("minutes", "a number");
    const double minutes = v.get<double>();
    // Refuses NaN and infinity and keeps the range at 0 to 1440 minutes (one day). A value of 0
    // becomes a zero duration, which engine.mute treats as unmuting.
    if (!std::isfinite(minutes) || minutes < 0 || minutes > 24 * 60) return Error{"minutes must be from 0 to 1440"};
    // For example, 1.5 minutes becomes a 90 s duration, cast to the alert clock's units.
    const auto duration =
        std::chrono::duration_cast<AlertClock::duration>(std::chrono::duration<double>(minutes * 60.0));
    state.alerts.engine.mute(duration, AlertClock::now());
    return mute_json(state.alerts.engine);
}

}  // namespace tarnwick_gui
