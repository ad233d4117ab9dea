/*
 * Reads and writes the alert rules file. parse_alerts accepts only an object with "version"
 * (exactly 1) and "rules" (an array of at most max_alert_rules objects). Each object needs a
 * unique id from 1 to 4294967295 and snake_case fields that rule_from_json accepts strictly. The
 * first problem stops parsing, with a message prefixed by the rule's 1-based position.
 * serialize_alerts writes the same shape, so a file this program wrote parses back.
 */
#include "alerts/alerts_file.hpp"

#include <array>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/config_files.hpp"
#include "config/strict_json.hpp"

namespace tarnwick_gui {
namespace {

namespace fs = std::filesystem;
using tarnwick::Error;
using JsonValue = nlohmann::json;

constexpr int file_version = 1;

constexpr ConfigFile alerts_file{"alerts.json", max_alerts_file_size};

constexpr std::array<std::string_view, 2> known_keys = {"version", "rules"};
// The rules are objects inside an array inside the file's object.
constexpr ObjectRules alerts_object{known_keys, UnknownKeys::refuse, 8};

// The id is checked here because rule_from_json is later given the object without it.
tarnwick::Result<std::uint32_t> read_id(const JsonValue& rule) {
    auto it = rule.find("id");
    if (it == rule.end()) return Error{"id is missing"};
    // Only unsigned JSON integers pass, so 0, negative numbers, floats such as 1.0 and values
    // above 4294967295 all get this error.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 1 || it->get<std::uint64_t>() > 0xFFFFFFFFu)
        return Error{"id must be a whole number from 1 to 4294967295"};
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

std::optional<fs::path> alerts_path() { return config_file_path(alerts_file.name); }

tarnwick::Result<std::vector<AlertRule>> parse_alerts(std::string_view text) {
    auto parsed = parse_strict_object(text, alerts_object);
    if (!parsed) return std::move(parsed).error();
    const JsonValue& root = *parsed;
    auto version = root.find("version");
    // Only the number 1 passes; 1.0, "1" and a missing key are refused alike.
    if (version == root.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != file_version)
        return Error{"\"version\" must be 1"};
    auto list = root.find("rules");
    if (list == root.end() || !list->is_array()) return Error{"\"rules\" must be an array"};
    // The count is checked before any rule is parsed.
    if (list->size() > max_alert_rules) return Error{"more than " + std::to_string(max_alert_rules) + " rules"};

    std::vector<AlertRule> rules;
    std::set<std::uint32_t> ids;
    std::size_t number = 0;
    for (const JsonValue& item : *list) {
        ++number;
        // Positions start at 1, so the third rule's errors read "rule 3: ...".
        const std::string where = "rule " + std::to_string(number) + ": ";
        if (!item.is_object()) return Error{where + "not a JSON object"};
        auto id = read_id(item);
        if (!id) return Error{where + id.error().message};
        // A false insert result means this id was already seen.
        if (!ids.insert(*id).second) return Error{where + "id " + std::to_string(*id) + " is used twice"};
        // The strict field parse gets a copy with "id" removed, so it sees only the rule's own
        // fields.
        JsonValue fields = item;
        fields.erase("id");
        auto rule = rule_from_json(fields, KeyStyle::snake, /*strict_keys=*/true);
        if (!rule) return Error{where + rule.error().message};
        rule->id = *id;
        rules.push_back(std::move(*rule));
    }
    return rules;
}

std::string serialize_alerts(const std::vector<AlertRule>& rules) {
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["version"] = file_version;
    root["rules"] = nlohmann::ordered_json::array();
    for (const AlertRule& rule : rules) root["rules"].push_back(rule_to_json(rule));
    // Two-space indent and non-ASCII kept as is; invalid UTF-8 in strings is replaced instead of
    // throwing, and the text ends with a newline.
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

AlertsLoad load_alerts(const fs::path& path) {
    // No file means no rules and no problem.
    if (!config_file_present(path)) return {};
    auto text = read_small_file(path, max_alerts_file_size);
    // A read or parse failure gives no rules plus the error text; the file itself is not touched.
    if (!text) return AlertsLoad{{}, text.error().message};
    auto rules = parse_alerts(*text);
    if (!rules) return AlertsLoad{{}, rules.error().message};
    return AlertsLoad{std::move(*rules), std::nullopt};
}

void load_alerts_at_startup(Alerts& alerts) {
    // Whatever load_config_file returns replaces all rules, and set_rules derives the next id from
    // them.
    alerts.engine.set_rules(load_config_file<std::vector<AlertRule>>(alerts_file, parse_alerts));
}

tarnwick::Result<void> save_alerts(const std::vector<AlertRule>& rules) {
    auto path = alerts_path();
    // Without a path there is nowhere to write, so nothing is created.
    if (!path) return Error{"could not determine config directory"};
    // The writer makes the folder too; made here first, a failure reads like this file's other
    // errors (the error's own text, no OS error number).
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return Error{ec.message()};
    return write_private_file(*path, serialize_alerts(rules));
}

}  // namespace tarnwick_gui
