// The command table against its callers: every command the page's scripts call by name is a row of
// the table (the shell lets through nothing else, so a missing row is a control that does nothing
// in the real window), and the dispatcher's answers for names and arguments it refuses.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <support/async.hpp>
#include <support/recording_app_handle.hpp>
#include <support/secret_service_fixture.hpp>

#include "app/app_state.hpp"
#include "app/version.hpp"
#include "commands/command_table.hpp"
#include "commands/commands.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes into a string, so the regex below sees the script text exactly
// as stored; a file that cannot be opened gives an empty string and contributes no calls.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// A call of the page's command bridge: the script file and what stands in the name's place.
struct PageCall {
    // Only the file's own name, without its folder; it is used to point at the script in failure
    // messages.
    std::string file;
    // The quoted command name when `literal` is true, otherwise the identifier written in the
    // name's place.
    std::string name;
    // True when the first argument was a quoted string, so `name` is a command name that can be
    // looked up rather than a variable.
    bool literal;
};

/// Every `invoke(` and `fireAndForget(` (the page's wrapper that logs a failure) in the page's
/// scripts and its inline start-up script.
std::vector<PageCall> page_calls() {
    // Matches a word-bounded `invoke(` or `fireAndForget(`, optional whitespace, then either a
    // quoted run of letters, digits and underscores or a bare identifier. Group 1 holds the
    // opening quote and `\1` requires the same quote to close it; group 2 is the quoted name and
    // group 3 the identifier. For example, `invoke('connect', a)` gives group 2 `connect`, and
    // `fireAndForget(command, a)` gives group 3 `command`. A first argument of any other shape,
    // such as a template string, is not matched at all.
    static const std::regex call(R"(\b(?:invoke|fireAndForget)\(\s*(?:(['"])([A-Za-z0-9_]*)\1|([A-Za-z_$][\w$]*)))");
    std::vector<PageCall> out;
    // `directory_iterator` lists only the folder's own entries, so scripts in subfolders are not
    // scanned.
    for (const auto& entry : fs::directory_iterator(fs::path(ORLO_SOURCE_DIR) / "tarnwick-gui" / "web")) {
        const auto ext = entry.path().extension();
        if (ext != ".js" && ext != ".html") continue;
        const std::string text = slurp(entry.path());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
            const std::smatch& m = *it;
            // Group 2 takes part only in the quoted branch, so whether it matched decides which of
            // groups 2 and 3 carries the name.
            const bool literal = m[2].matched;
            out.push_back({entry.path().filename().string(), literal ? m[2].str() : m[3].str(), literal});
        }
    }
    return out;
}

TEST(CommandTable, EveryCommandThePageCallsIsInTheTable) {
    std::set<std::string> called;
    for (const PageCall& c : page_calls()) {
        if (!c.literal) {
            // The two wrappers pass their parameter on; any other name in that place would hide a
            // command from this check.
            EXPECT_EQ(c.name, "command") << c.file << " calls a command whose name is not written out";
            continue;
        }
        called.insert(c.name);
        // `find_command` answers with a pointer to the table row, or nullptr when no row has that
        // exact name.
        EXPECT_NE(tarnwick_gui::find_command(c.name), nullptr)
            << c.file << " calls \"" << c.name << "\", which is not in the command table";
    }
    // The scan itself works: it finds calls of each form in each kind of file.
    for (const char* name : {"connect", "close_window", "get_version", "set_recording", "set_replay_speed",
                             "list_alert_rules", "save_view_settings"})
        EXPECT_TRUE(called.count(name)) << "the scan of the page scripts missed " << name;
}

// A duplicate name would leave one of the two rows unreachable by lookup, which both checks in the
// loop report.
TEST(CommandTable, NamesAreUniqueAndEveryRowIsFoundByItsName) {
    std::set<std::string_view> seen;
    for (const tarnwick_gui::CommandEntry& entry : tarnwick_gui::command_table()) {
        // `insert` returns false in `.second` when the name was already seen.
        EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
        // Compares addresses, so the lookup must return this very row, not another row with an
        // equal name.
        EXPECT_EQ(tarnwick_gui::find_command(entry.name), &entry) << entry.name;
    }
    // Lookup is case-sensitive, so a name that differs only in capitals is unknown.
    EXPECT_EQ(tarnwick_gui::find_command("Connect"), nullptr) << "names are matched exactly";
    EXPECT_EQ(tarnwick_gui::find_command(""), nullptr);
}

struct Dispatch : ::testing::Test {
    orlo_test::PrivateHome home;
    boost::asio::io_context ctx;
    std::shared_ptr<orlo_test::RecordingAppHandle> app = std::make_shared<orlo_test::RecordingAppHandle>();
    std::shared_ptr<tarnwick_gui::AppState> state = tarnwick_gui::make_app_state(10, 10, false, {});

    // Runs one command to completion on `ctx` and returns its result. The optional the dispatcher
    // yields is dereferenced without a check, so every command used here must produce a result.
    tarnwick_gui::CommandResult call(const std::string& name, nlohmann::json args) {
        // The lambda captures nothing and takes everything by value: a coroutine copies its
        // parameters into its frame, whereas captures would live in the lambda object, which is
        // destroyed before the coroutine finishes.
        auto body = [](std::string name, nlohmann::json args, std::shared_ptr<orlo_test::RecordingAppHandle> app,
                       std::shared_ptr<tarnwick_gui::AppState> state)
            -> boost::asio::awaitable<std::optional<tarnwick_gui::CommandResult>> {
            co_return co_await tarnwick_gui::dispatch_command(std::move(name), std::move(args), app, state);
        };
        return *orlo_test::run_until_complete(ctx, body(name, std::move(args), app, state));
    }
};

TEST_F(Dispatch, RefusedNamesAndArgumentsAnswerWithTheirTexts) {
    struct Case {
        std::string name;
        nlohmann::json args;
        std::string error;
    };
    // The cases cover an unknown name, a known name with the wrong capitals, wrong argument types,
    // a negative value, missing required arguments and arguments that are not an object.
    const std::vector<Case> cases = {
        {"no_such_command", nlohmann::json::object(), "unknown command `no_such_command`"},
        {"Get_State", nullptr, "unknown command `Get_State`"},
        {"connect",
         {{"symbol", 1}, {"depth", 10}},
         "invalid args for command `connect`: invalid type for argument `symbol`: expected a string"},
        {"set_depth",
         {{"depth", -1}},
         "invalid args for command `set_depth`: invalid type for argument `depth`: expected a non-negative integer"},
        {"set_recording", nlohmann::json::object(),
         "invalid args for command `set_recording`: missing required argument `enabled`"},
        {"set_replay",
         {{"file", 3}},
         "invalid args for command `set_replay`: invalid type for argument `file`: "
         "expected a string"},
        {"set_replay_speed",
         {{"speed", -1}, {"paused", false}},
         "invalid args for command `set_replay_speed`: invalid value for argument `speed`: expected a number, 0 or "
         "more"},
        {"mute_alerts", nlohmann::json::object(),
         "invalid args for command `mute_alerts`: missing required argument `minutes`"},
        {"save_view_settings", 7, "invalid args for command `save_view_settings`: "},
    };
    for (const Case& c : cases) {
        auto result = call(c.name, c.args);
        // The streamed `result->dump()` is evaluated only when the assertion fails, that is, only
        // when the result holds a value.
        ASSERT_FALSE(result) << c.name << " succeeded with " << result->dump();
        // An expected text that ends in ": " is only a prefix. It is used for the non-object case,
        // whose tail this test does not pin down.
        if (c.error.ends_with(": "))
            EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
        else
            EXPECT_EQ(result.error().message, c.error);
    }
    // The handle is shared by all the cases, so this covers every refused call in the loop.
    EXPECT_TRUE(app->events().empty()) << "a refused call emits nothing";
}

TEST_F(Dispatch, RowsOfEachModuleRunThroughTheTable) {
    auto version = call("get_version", nullptr);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, tarnwick_gui::version_text);
    auto recording = call("get_recording", nullptr);
    ASSERT_TRUE(recording) << recording.error().message;
    EXPECT_EQ((*recording)["recording"], false);
    auto rules = call("list_alert_rules", nullptr);
    ASSERT_TRUE(rules) << rules.error().message;
    // Compared as dumped text, so the key order and the absence of spaces are fixed as well as the
    // values.
    EXPECT_EQ(rules->dump(), R"({"rules":[],"muted_seconds":0})");
    auto stats = call("set_stats_visible", {{"visible", false}});
    ASSERT_TRUE(stats) << stats.error().message;
    // Checks that the command changed the shared state, not only that it answered.
    EXPECT_FALSE(state->stats_visible);
}

}  // namespace
