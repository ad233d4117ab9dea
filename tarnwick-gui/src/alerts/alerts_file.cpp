#include "alerts/alerts_file.hpp"

#include <cstdio>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include <tarnwick/log.hpp>
#include <tarnwick/utf8.hpp>

#include "config_files.hpp"
#include "settings.hpp"

namespace tarnwick_gui {
namespace {

namespace fs = std::filesystem;
using tarnwick::Error;
using JsonValue = nlohmann::json;

constexpr int file_version = 1;
constexpr std::size_t max_nesting = 8;

/// How deeply arrays and objects nest, outside strings. Checked before parsing so that no input
/// can make the parser or the tree build deep structures.
std::size_t nesting(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return deepest;
}

std::string parse_error_text(const std::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ..." without the tag.
    if (const auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
        what.erase(0, close + 2);
    return what;
}

tarnwick::Result<std::uint32_t> read_id(const JsonValue& rule) {
    auto it = rule.find("id");
    if (it == rule.end()) return Error{"id is missing"};
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 1 || it->get<std::uint64_t>() > 0xFFFFFFFFu)
        return Error{"id must be a whole number from 1 to 4294967295"};
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

std::optional<fs::path> alerts_path() {
    auto settings = config_path();
    if (!settings) return std::nullopt;
    return settings->parent_path() / "alerts.json";
}

tarnwick::Result<std::vector<AlertRule>> parse_alerts(std::string_view text) {
    if (!tarnwick::valid_utf8(text)) return Error{"not valid UTF-8"};
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error{"starts with a byte-order mark"};
    // The parser would take a NUL for the end of the text and ignore what follows.
    if (text.find('\0') != std::string_view::npos) return Error{"contains a NUL byte"};
    if (nesting(text) > max_nesting) return Error{"nested too deeply"};

    // Every object's keys, to refuse a key given twice (the parser would keep the last one).
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> duplicate;
    auto watch = [&](int, JsonValue::parse_event_t event, JsonValue& parsed) {
        if (event == JsonValue::parse_event_t::object_start) keys.emplace_back();
        if (event == JsonValue::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        if (event == JsonValue::parse_event_t::key && !keys.empty() && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!keys.back().insert(key).second && !duplicate) duplicate = key;
        }
        return true;
    };
    JsonValue root;
    try {
        root = JsonValue::parse(text.begin(), text.end(), watch);
    } catch (const JsonValue::exception& e) {
        return Error{"not valid JSON: " + parse_error_text(e)};
    }
    if (duplicate) return Error{"the key \"" + duplicate->substr(0, 40) + "\" is given twice"};
    if (!root.is_object()) return Error{"not a JSON object"};
    for (const auto& [key, value] : root.items())
        if (key != "version" && key != "rules") return Error{"unknown key \"" + key.substr(0, 40) + "\""};
    auto version = root.find("version");
    if (version == root.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != file_version)
        return Error{"\"version\" must be 1"};
    auto list = root.find("rules");
    if (list == root.end() || !list->is_array()) return Error{"\"rules\" must be an array"};
    if (list->size() > max_alert_rules) return Error{"more than " + std::to_string(max_alert_rules) + " rules"};

    std::vector<AlertRule> rules;
    std::set<std::uint32_t> ids;
    std::size_t number = 0;
    for (const JsonValue& item : *list) {
        ++number;
        const std::string where = "rule " + std::to_string(number) + ": ";
        if (!item.is_object()) return Error{where + "not a JSON object"};
        auto id = read_id(item);
        if (!id) return Error{where + id.error().message};
        if (!ids.insert(*id).second) return Error{where + "id " + std::to_string(*id) + " is used twice"};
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
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

AlertsLoad load_alerts(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) return {};
    auto text = read_small_file(path, max_alerts_file_size);
    if (!text) return AlertsLoad{{}, text.error().message};
    auto rules = parse_alerts(*text);
    if (!rules) return AlertsLoad{{}, rules.error().message};
    return AlertsLoad{std::move(*rules), std::nullopt};
}

void load_alerts_at_startup(Alerts& alerts) {
    auto path = alerts_path();
    if (!path) return;
    AlertsLoad loaded = load_alerts(*path);
    if (loaded.problem) {
        alerts.set_aside_file = true;
        tarnwick::log::get("tarnwick_gui")
            ->warn("Alerts file {} not used: {}; starting with no alert rules", path->string(), *loaded.problem);
    }
    alerts.engine.set_rules(std::move(loaded.rules));
}

tarnwick::Result<void> save_alerts(Alerts& alerts, const std::vector<AlertRule>& rules) {
    auto path = alerts_path();
    if (!path) return Error{"could not determine config directory"};
    // The writer makes the folder too; made here first, a failure reads like this file's other
    // errors (the error's own text, no OS error number).
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return Error{ec.message()};
    if (alerts.set_aside_file) {
        fs::path aside = *path;
        aside += ".broken";
        fs::rename(*path, aside, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return Error{ec.message()};
        if (!ec) {
            tarnwick::log::get("tarnwick_gui")
                ->warn("The unusable alerts file was kept as {}; {} now holds the rules set in the window",
                       aside.string(), path->string());
        }
        alerts.set_aside_file = false;
    }
    return write_private_file(*path, serialize_alerts(rules));
}

}  // namespace tarnwick_gui
