// The alerts file: what is written, what is refused on reading (with a message naming the
// problem), and the start-up path with a broken file: a warning, no rules, and the broken file
// kept aside when the rules are next saved.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/secret_service_fixture.hpp>
#include <tarnwick/log.hpp>

#include "alerts/alert_commands.hpp"
#include "alerts/alerts_file.hpp"
#include "app/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick_gui::AlertKind;
using tarnwick_gui::AlertRule;
using tarnwick_gui::CrossDirection;
using tarnwick_gui::PriceSource;

// Reads the whole file in binary mode, so the tests can compare the bytes on disk exactly with the
// text that was written.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates the parent directories first, so a test can write into a fresh private home. The
// temporary stream is closed at the end of the statement, so the file is complete before anything
// reads it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds one rule of each of the five kinds, each with values that differ from the defaults: the
// cross rule is disabled, its source is ask and its direction is down, and the stale rule has a
// cooldown of 0. A round trip that drops or re-defaults any field then fails. The ids 1, 4, 5, 7
// and 9 have gaps, and the highest, 9, is why a loaded copy continues at id 10.
std::vector<AlertRule> sample_rules() {
    AlertRule print;
    print.id = 1;
    print.kind = AlertKind::large_print;
    print.symbol = "ABAT";
    print.min_size = 10000;
    print.cooldown_seconds = 5;
    print.sound = true;
    AlertRule cross;
    cross.id = 4;
    cross.kind = AlertKind::price_cross;
    cross.price = 190.5;
    cross.source = PriceSource::ask;
    cross.direction = CrossDirection::down;
    cross.hysteresis = 0.2;
    cross.cooldown_seconds = 60;
    cross.enabled = false;
    AlertRule luld;
    luld.id = 5;
    luld.kind = AlertKind::luld_band;
    luld.percent = 1.5;
    luld.hysteresis = 0.25;
    luld.cooldown_seconds = 30;
    AlertRule z;
    z.id = 7;
    z.kind = AlertKind::pressure_z;
    z.z = 2.5;
    z.seconds = 10;
    z.hysteresis = 0.5;
    z.direction = CrossDirection::up;
    z.cooldown_seconds = 120;
    AlertRule stale;
    stale.id = 9;
    stale.kind = AlertKind::feed_stale;
    stale.seconds = 15;
    stale.cooldown_seconds = 0;
    return {print, cross, luld, z, stale};
}

// Serializes the sample rules and parses them again; the parsed vector must compare equal to the
// original.
TEST(AlertsFile, WrittenTextReadsBackToTheSameRules) {
    const auto rules = sample_rules();
    const std::string text = tarnwick_gui::serialize_alerts(rules);
    auto back = tarnwick_gui::parse_alerts(text);
    // ASSERT rather than EXPECT, because dereferencing a failed result on the next line would be
    // invalid; the streamed message shows the parser's reason.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, rules);
    // Only the fields of each kind are written: a hand editor sees what matters.
    EXPECT_NE(text.find(R"("min_size": 10000)"), std::string::npos) << text;
    // The sample has one large-print rule, so "min_size": 0 could only appear if another kind
    // wrote the field with a zero default.
    EXPECT_EQ(text.find(R"("min_size": 0)"), std::string::npos) << text;
    // Pins the layout: two-space indentation, with version as the first key and 1 as its value.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"rules\": [\n")) << text;
}

// Each case pairs an unusable text with the start of the expected message. The check uses
// starts_with, so text after a prefix such as "not valid JSON: " (the JSON parser's own wording)
// is not fixed by the test.
TEST(AlertsFile, UnusableTextsAreRefusedWithTheProblemNamed) {
    // A valid large-print rule, with a null symbol accepted. It is placed first so that the faulty
    // rule after it is reported as "rule 2", which shows rule numbers are 1-based positions in the
    // array.
    const std::string rule = R"({"id": 1, "kind": "large-print", "symbol": null, "enabled": true, "min_size": 100,
                                 "cooldown_seconds": 5, "sound": false})";
    struct Case {
        std::string text;
        std::string problem;
    };
    // The NUL case builds the string with an explicit length of 28, because a literal would end at
    // the embedded zero. Twenty opening brackets go past the nesting limit. An id of 0 is refused
    // as not a whole number, and a z rule whose hysteresis equals its z is refused.
    const std::vector<Case> cases = {
        {"", "not valid JSON: "},
        {R"({"version": 1, "rules": [)", "not valid JSON: "},
        {R"({"version": 1, "rules": []} trailing)", "not valid JSON: "},
        {"\xEF\xBB\xBF{\"version\": 1, \"rules\": []}", "starts with a byte-order mark"},
        {"{\"version\": 1, \"rules\": [], \"x\": \"\xff\"}", "not valid UTF-8"},
        {std::string("{\"version\": 1, \"rules\": []}\0{", 28), "contains a NUL byte"},
        {std::string(20, '[') + std::string(20, ']'), "nested too deeply"},
        {"[]", "not a JSON object"},
        {R"({"version": 2, "rules": []})", "\"version\" must be 1"},
        {R"({"rules": []})", "\"version\" must be 1"},
        {R"({"version": 1})", "\"rules\" must be an array"},
        {R"({"version": 1, "rules": {}})", "\"rules\" must be an array"},
        {R"({"version": 1, "rules": [], "mute": 5})", "unknown key \"mute\""},
        {R"({"version": 1, "version": 1, "rules": []})", "the key \"version\" is given twice"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "large-print", "min_size": 5, "min_size": 6}]})",
         "the key \"min_size\" is given twice"},
        {R"({"version": 1, "rules": [7]})", "rule 1: not a JSON object"},
        {R"({"version": 1, "rules": [)" + rule + R"(, {"kind": "feed-stale", "seconds": 5}]})",
         "rule 2: id is missing"},
        {R"({"version": 1, "rules": [)" + rule + "," + rule + "]}", "rule 2: id 1 is used twice"},
        {R"({"version": 1, "rules": [{"id": 0, "kind": "feed-stale", "seconds": 5}]})",
         "rule 1: id must be a whole number"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "big-print", "min_size": 5}]})",
         "rule 1: kind must be one of large-print, price-cross, luld-band, pressure-z, feed-stale (not \"big-print\")"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "large-print", "minSize": 5}]})",
         "rule 1: unknown key \"minSize\""},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "large-print"}]})", "rule 1: min_size is missing"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "large-print", "min_size": -5}]})",
         "rule 1: min_size must be a whole number of shares"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "large-print", "min_size": 2.5}]})",
         "rule 1: min_size must be a whole number of shares"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "large-print", "min_size": 5, "price": 10}]})",
         "rule 1: price does not apply to a large-print rule"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "price-cross", "price": "190"}]})",
         "rule 1: price must be a number"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "price-cross", "price": 0}]})", "rule 1: price must be above 0"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "price-cross", "price": 5, "source": "mid"}]})",
         "rule 1: source must be last, bid or ask"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "price-cross", "price": 5, "direction": "sideways"}]})",
         "rule 1: direction must be up, down or either"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "luld-band", "percent": 80}]})",
         "rule 1: percent must be above 0 and at most 50"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "pressure-z", "z": 1, "hysteresis": 1}]})",
         "rule 1: hysteresis must be below z"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "feed-stale", "seconds": 0.5}]})",
         "rule 1: seconds must be at least 1"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "feed-stale", "seconds": 5, "enabled": "yes"}]})",
         "rule 1: enabled must be true or false"},
        {R"({"version": 1, "rules": [{"id": 1, "kind": "feed-stale", "seconds": 5, "symbol": "A B"}]})",
         "rule 1: symbol must be up to 32 letters"},
    };
    // The trace is cut to 120 characters, so a failing case can be found without printing the
    // whole text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        auto parsed = tarnwick_gui::parse_alerts(c.text);
        // ASSERT_FALSE stops this case before error() is read on a successful result.
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().message.starts_with(c.problem)) << parsed.error().message;
    }
}

// A rule written by hand may leave out optional fields. Here the symbol " abat " is trimmed and
// upper-cased to ABAT. A price-cross rule gets enabled, source last, direction either, hysteresis
// 0.25, a cooldown of 60 and no sound; a large-print rule gets a cooldown of 5.
TEST(AlertsFile, DefaultsFillWhatAHandWrittenRuleLeavesOut) {
    auto parsed = tarnwick_gui::parse_alerts(R"({"version": 1, "rules": [
        {"id": 3, "kind": "price-cross", "price": 250, "symbol": " abat "},
        {"id": 8, "kind": "large-print", "min_size": 5000}]})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(parsed->size(), 2u);
    const AlertRule& cross = (*parsed)[0];
    EXPECT_EQ(cross.symbol, "ABAT");
    EXPECT_TRUE(cross.enabled);
    EXPECT_EQ(cross.source, PriceSource::last);
    EXPECT_EQ(cross.direction, CrossDirection::either);
    EXPECT_DOUBLE_EQ(cross.hysteresis, 0.25);
    EXPECT_DOUBLE_EQ(cross.cooldown_seconds, 60);
    EXPECT_FALSE(cross.sound);
    EXPECT_DOUBLE_EQ((*parsed)[1].cooldown_seconds, 5);
}

// load_alerts reports a problem as an optional message next to the rules. A missing file gives no
// problem and no rules, while a directory or an oversized file gives a named problem.
TEST(AlertsFile, FilesThatCannotBeReadAreProblemsAndAMissingOneIsNot) {
    orlo_test::PrivateHome home;
    const fs::path dir = home.root() / "files";
    // Gives a path that exists but is not a regular file.
    fs::create_directories(dir / "a-directory");

    auto missing = tarnwick_gui::load_alerts(dir / "none.json");
    EXPECT_FALSE(missing.problem);
    EXPECT_TRUE(missing.rules.empty());

    auto directory = tarnwick_gui::load_alerts(dir / "a-directory");
    EXPECT_EQ(directory.problem, "not a regular file");

    // One byte over max_alerts_file_size, and made only of spaces. Spaces alone are not valid
    // JSON, so the size message proves the size check runs before parsing; the message names the
    // limit as 262144.
    write_file(dir / "big.json", std::string(tarnwick_gui::max_alerts_file_size + 1, ' '));
    auto big = tarnwick_gui::load_alerts(dir / "big.json");
    EXPECT_EQ(big.problem, "larger than 262144 bytes");

    write_file(dir / "good.json", tarnwick_gui::serialize_alerts(sample_rules()));
    auto good = tarnwick_gui::load_alerts(dir / "good.json");
    EXPECT_FALSE(good.problem);
    EXPECT_EQ(good.rules, sample_rules());
}

// At start-up a file that cannot be parsed leaves the engine with no rules and logs exactly one
// warning. The file is renamed to alerts.json.broken, so the original path is gone. The next add
// then saves a fresh file with owner-only permissions and leaves the aside copy alone.
TEST(AlertsFile, ABrokenFileAtStartUpIsKeptAsideWithAWarningAndTheNextSaveWritesAFreshOne) {
    orlo_test::PrivateHome home;
    const fs::path file = home.config_home() / "tarnwick-gui" / "alerts.json";
    const fs::path aside = file.string() + ".broken";
    // Only the trailing comma after min_size makes this invalid JSON; the aside copy must match it
    // byte for byte.
    const std::string broken = R"({"version": 1, "rules": [{"id": 1, "kind": "large-print", "min_size": 5,}]})";
    write_file(file, broken);

    auto state = tarnwick_gui::make_app_state(10, 10, false, {});
    // The capture starts after make_app_state, so it counts only what loading and saving log.
    tarnwick::log::Capture log;
    tarnwick_gui::load_alerts_at_startup(state->alerts);
    EXPECT_TRUE(state->alerts.engine.rules().empty());
    ASSERT_EQ(log.count(spdlog::level::warn, "Config file " + file.string() + " not used: not valid JSON: parse error",
                        "tarnwick_gui"),
              1u);
    EXPECT_TRUE(log.contains("kept as " + aside.string()));
    EXPECT_EQ(slurp(aside), broken) << "the hand edit is not lost";
    EXPECT_FALSE(fs::exists(file));

    // The add saves the rules, which recreates alerts.json at the original path that the start-up
    // rename emptied.
    auto added = tarnwick_gui::add_alert_rule(nlohmann::json{{"kind", "feed-stale"}, {"seconds", 10}}, state->alerts);
    ASSERT_TRUE(added) << added.error().message;
    auto reread = tarnwick_gui::load_alerts(file);
    ASSERT_FALSE(reread.problem) << *reread.problem;
    ASSERT_EQ(reread.rules.size(), 1u);
    EXPECT_EQ(reread.rules[0].kind, AlertKind::feed_stale);
    // Applying perms::mask keeps only the permission bits, so 0600 (owner read and write) is the
    // whole expectation.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(slurp(aside), broken) << "saving never touches the file kept aside";
    // An empty text matches every warning, so this asserts that the save added none to the
    // start-up one.
    EXPECT_EQ(log.count(spdlog::level::warn, ""), 1u);
}

// A valid file fills the engine with the same rules and logs no warning.
TEST(AlertsFile, AGoodFileIsLoadedSilently) {
    orlo_test::PrivateHome home;
    write_file(home.config_home() / "tarnwick-gui" / "alerts.json", tarnwick_gui::serialize_alerts(sample_rules()));
    auto state = tarnwick_gui::make_app_state(10, 10, false, {});
    tarnwick::log::Capture log;
    tarnwick_gui::load_alerts_at_startup(state->alerts);
    EXPECT_EQ(state->alerts.engine.rules(), sample_rules());
    EXPECT_EQ(log.count(spdlog::level::warn, ""), 0u);
    // New rules continue after the highest id in the file.
    EXPECT_EQ(state->alerts.engine.next_id(), 10u);
}

}  // namespace
