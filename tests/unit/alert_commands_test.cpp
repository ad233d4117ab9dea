// The page's alert commands through the command dispatcher: results, the file they keep, and
// their plain error texts.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <support/async.hpp>
#include <support/recording_app_handle.hpp>
#include <support/secret_service_fixture.hpp>

#include "alerts/alerts_file.hpp"
#include "app/app_state.hpp"
#include "commands/commands.hpp"

namespace {

namespace fs = std::filesystem;
using orlo_test::RecordingAppHandle;

// Each test gets its own home directory, so alerts.json under it starts absent and one test's
// rules never reach another. The tests then check both the command results and the engine rules
// held in state against what load_alerts reads back from file().
struct AlertCommands : ::testing::Test {
    orlo_test::PrivateHome home;
    boost::asio::io_context ctx;
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    std::shared_ptr<tarnwick_gui::AppState> state = tarnwick_gui::make_app_state(10, 10, false, {});

    fs::path file() const { return home.config_home() / "tarnwick-gui" / "alerts.json"; }

    // Runs one command on ctx until it finishes. The coroutine takes its arguments by value, so
    // the name, the args and both shared pointers live in its frame for the whole dispatch. The
    // result converts to bool: on success it holds JSON (result->dump()), on failure an error with
    // a message.
    tarnwick_gui::CommandResult call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        // Wrapped in an optional: the runner needs a result type it can default-construct.
        auto body = [](std::string name, nlohmann::json args, std::shared_ptr<RecordingAppHandle> app,
                       std::shared_ptr<tarnwick_gui::AppState> state)
            -> boost::asio::awaitable<std::optional<tarnwick_gui::CommandResult>> {
            co_return co_await tarnwick_gui::dispatch_command(std::move(name), std::move(args), app, state);
        };
        return *orlo_test::run_until_complete(ctx, body(name, std::move(args), app, state));
    }
    // Expects success and returns the compact JSON text. On failure it records the error message
    // and returns an empty string, so the caller's comparison fails as well.
    std::string ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto result = call(name, std::move(args));
        EXPECT_TRUE(result) << name << ": " << result.error().message;
        return result ? result->dump() : std::string();
    }
    // The reverse of ok: expects a failure and returns its message, or an empty string (plus the
    // dump in the failure note) when the command succeeded.
    std::string error(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto result = call(name, std::move(args));
        EXPECT_FALSE(result) << name << " succeeded with " << (result ? result->dump() : "");
        return result ? std::string() : result.error().message;
    }
};

TEST_F(AlertCommands, AddListUpdateDeleteKeepTheFileInStep) {
    // Muted time is 0 when nothing was ever muted.
    EXPECT_EQ(ok("list_alert_rules"), R"({"rules":[],"muted_seconds":0})");
    EXPECT_FALSE(fs::exists(file())) << "listing writes nothing";

    // The symbol " abat " comes back trimmed and upper-cased as "ABAT". The camelCase argument
    // minSize is reported as min_size. The first rule gets id 1, and a large-print rule left
    // without a cooldown reports 5.0.
    EXPECT_EQ(ok("add_alert_rule", {{"kind", "large-print"}, {"symbol", " abat "}, {"minSize", 5000}, {"sound", true}}),
              R"({"id":1,"kind":"large-print","symbol":"ABAT","enabled":true,"min_size":5000,"cooldown_seconds":5.0,)"
              R"("sound":true})");
    // A feed-stale rule without a symbol reports null. Integer inputs come back as doubles (15
    // becomes 15.0), and a zero cool-down is accepted.
    EXPECT_EQ(ok("add_alert_rule", {{"kind", "feed-stale"}, {"seconds", 15}, {"cooldownSeconds", 0}}),
              R"({"id":2,"kind":"feed-stale","symbol":null,"enabled":true,"seconds":15.0,"cooldown_seconds":0.0,)"
              R"("sound":false})");
    {
        // The file must hold exactly the engine's rules after each change, not just the same
        // count.
        auto on_disk = tarnwick_gui::load_alerts(file());
        ASSERT_FALSE(on_disk.problem);
        EXPECT_EQ(on_disk.rules, state->alerts.engine.rules());
        EXPECT_EQ(on_disk.rules.size(), 2u);
    }

    // An update replaces the whole rule rather than merging fields. Rule 1 loses its symbol and
    // min_size, and with no cooldownSeconds given it takes 60.0, the value reported for a
    // price-cross rule.
    EXPECT_EQ(ok("update_alert_rule", {{"id", 1},
                                       {"kind", "price-cross"},
                                       {"price", 12.5},
                                       {"source", "ask"},
                                       {"direction", "up"},
                                       {"hysteresis", 0.02},
                                       {"enabled", false}}),
              R"({"id":1,"kind":"price-cross","symbol":null,"enabled":false,"price":12.5,"source":"ask",)"
              R"("direction":"up","hysteresis":0.02,"cooldown_seconds":60.0,"sound":false})");
    EXPECT_EQ(tarnwick_gui::load_alerts(file()).rules, state->alerts.engine.rules());

    // A successful delete answers JSON null.
    EXPECT_EQ(ok("delete_alert_rule", {{"id", 2}}), "null");
    const auto listed = nlohmann::json::parse(ok("list_alert_rules"));
    ASSERT_EQ(listed["rules"].size(), 1u);
    EXPECT_EQ(listed["rules"][0]["id"], 1);
    EXPECT_EQ(tarnwick_gui::load_alerts(file()).rules.size(), 1u);
}

TEST_F(AlertCommands, ErrorsArePlainTextsAndChangeNothing) {
    // Rule 1 exists, so the update cases aimed at id 1 reach rule validation, while id 9 gives the
    // not-found text.
    ok("add_alert_rule", {{"kind", "feed-stale"}, {"seconds", 15}});
    const std::string before = ok("list_alert_rules");
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string text;
    };
    // Two families of text: "invalid args for command …" comes from the dispatcher's argument
    // checks (missing id, wrong JSON type), the rest from rule validation. Only the camelCase key
    // counts, so min_size leaves minSize missing. The string "5" for minutes is rejected as a type
    // error rather than converted.
    const std::vector<Case> cases = {
        {"add_alert_rule", nlohmann::json::object(), "kind is missing"},
        {"add_alert_rule",
         {{"kind", "volcano"}},
         "kind must be one of large-print, price-cross, luld-band, pressure-z, feed-stale (not \"volcano\")"},
        {"add_alert_rule",
         {{"kind", "large-print"}, {"minSize", 0}},
         "minSize must be a whole number of shares from 1 to 1000000000000"},
        {"add_alert_rule", {{"kind", "large-print"}, {"min_size", 10}}, "minSize is missing"},
        {"add_alert_rule", {{"kind", "price-cross"}, {"price", -1}}, "price must be above 0 and at most 1e+09"},
        {"add_alert_rule",
         {{"kind", "feed-stale"}, {"seconds", 15}, {"cooldownSeconds", "soon"}},
         "cooldownSeconds must be a number"},
        {"add_alert_rule",
         {{"kind", "feed-stale"}, {"seconds", 15}, {"percent", 2}},
         "percent does not apply to a feed-stale rule"},
        {"update_alert_rule",
         {{"kind", "feed-stale"}, {"seconds", 15}},
         "invalid args for command `update_alert_rule`: missing required argument `id`"},
        {"update_alert_rule",
         {{"id", "1"}, {"kind", "feed-stale"}, {"seconds", 15}},
         "invalid args for command `update_alert_rule`: invalid type for argument `id`: expected a non-negative "
         "integer"},
        {"update_alert_rule", {{"id", 9}, {"kind", "feed-stale"}, {"seconds", 15}}, "No alert rule with id 9"},
        {"update_alert_rule",
         {{"id", 1}, {"kind", "feed-stale"}, {"seconds", 0}},
         "seconds must be at least 1 and at most 3600"},
        {"delete_alert_rule", {{"id", 9}}, "No alert rule with id 9"},
        {"delete_alert_rule", nlohmann::json::object(),
         "invalid args for command `delete_alert_rule`: missing required argument `id`"},
        {"mute_alerts",
         {{"minutes", "5"}},
         "invalid args for command `mute_alerts`: invalid type for argument `minutes`: expected a number"},
        {"mute_alerts", {{"minutes", 1441}}, "minutes must be from 0 to 1440"},
        {"mute_alerts", {{"minutes", -1}}, "minutes must be from 0 to 1440"},
    };
    for (const auto& c : cases) {
        // Names the failing case by command and arguments, since every case runs the same
        // assertion.
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(error(c.command, c.args), c.text);
    }
    // Proves no failing command changed anything, including the update of the existing rule 1 with
    // seconds 0.
    EXPECT_EQ(ok("list_alert_rules"), before);
}

TEST_F(AlertCommands, MuteCountsDownAndZeroUnmutes) {
    // 5 minutes is reported as 300 seconds.
    EXPECT_EQ(ok("mute_alerts", {{"minutes", 5}}), R"({"muted_seconds":300})");
    const auto listed = nlohmann::json::parse(ok("list_alert_rules"));
    // Listing reports the time still left, which may already have dropped a second, hence the 299
    // to 300 window.
    EXPECT_GE(listed["muted_seconds"].get<int>(), 299);
    EXPECT_LE(listed["muted_seconds"].get<int>(), 300);
    EXPECT_EQ(ok("mute_alerts", {{"minutes", 0}}), R"({"muted_seconds":0})");
}

// The rule must be rejected when saving fails: the command reports the save error and the engine
// keeps no rule that the file does not hold.
TEST_F(AlertCommands, ARuleTheFileCannotHoldIsNotKeptEither) {
    // A plain file where the configuration folder should be: nothing can be written there.
    fs::create_directories(home.config_home());
    // With a plain file named tarnwick-gui where the folder belongs, alerts.json cannot be created
    // beneath it.
    std::ofstream(home.config_home() / "tarnwick-gui") << "not a folder";
    const std::string text = error("add_alert_rule", {{"kind", "feed-stale"}, {"seconds", 15}});
    EXPECT_TRUE(text.starts_with("Could not save the alert rules: ")) << text;
    EXPECT_EQ(ok("list_alert_rules"), R"({"rules":[],"muted_seconds":0})");
}

}  // namespace
