/*
 * Tests the per-view display settings: their exact JSON text and round trip, which keys may be
 * left out, and which texts are refused with a named problem. It also checks the camelCase
 * command-argument form, verified key by key, and how saving and loading behave on disk. The file
 * tests run under a PrivateHome fixture, so every path comes from its config home, and the views
 * file sits beside the main settings file. sys/stat.h supplies umask and mkfifo for the permission
 * and FIFO cases.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <support/files.hpp>
#include <support/secret_service_fixture.hpp>

#include "config/settings.hpp"
#include "config/view_settings.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick_gui::ViewSettings;

using orlo_test::slurp;
using orlo_test::write_file;

// Sets most fields away from their defaults, with volume_at_price left false. A round trip that
// dropped or mixed up a field would then show as a difference.
ViewSettings chosen() {
    ViewSettings s;
    s.heatmap = false;
    s.volume_at_price = false;
    s.cumulative_depth = true;
    s.heatmap_span = 30;
    s.view = tarnwick_gui::DepthView::price_ladder;
    s.price_grouping = {{"ABAT", 5}, {"BRK.B", 100}};
    s.large_size = 2500;
    s.bar_scale = tarnwick_gui::BarScale::log;
    return s;
}

TEST(ViewSettingsFormat, WrittenTextAndReadingBack) {
    // The defaults serialize with heatmap and large_size as null (not chosen, automatic
    // threshold), a span of 5, the montage view and a linear scale. Keys come in a fixed order
    // with two-space indentation.
    EXPECT_EQ(tarnwick_gui::serialize_view_settings(ViewSettings{}),
              "{\n  \"heatmap\": null,\n  \"volume_at_price\": false,\n  \"cumulative_depth\": false,\n  "
              "\"heatmap_span\": 5,\n  \"view\": \"montage\",\n  \"price_grouping\": {},\n  \"large_size\": null,\n  "
              "\"bar_scale\": \"linear\"\n}");
    EXPECT_EQ(tarnwick_gui::serialize_view_settings(chosen()),
              "{\n  \"heatmap\": false,\n  \"volume_at_price\": false,\n  \"cumulative_depth\": true,\n  "
              "\"heatmap_span\": 30,\n  \"view\": \"price_ladder\",\n  \"price_grouping\": {\n    \"ABAT\": 5,\n    "
              "\"BRK.B\": 100\n  },\n  \"large_size\": 2500,\n  \"bar_scale\": \"log\"\n}");
    // parse(serialize(s)) must equal s for both the default and the chosen values.
    for (const ViewSettings& s : {ViewSettings{}, chosen()}) {
        auto back = tarnwick_gui::parse_view_settings(tarnwick_gui::serialize_view_settings(s));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, s);
    }
}

// Keys left out take their default values, and a null heatmap means the same as no heatmap key.
TEST(ViewSettingsFormat, PartialKeys) {
    struct Case {
        const char* name;
        std::string text;
        ViewSettings expected;
    };
    ViewSettings span15;
    span15.heatmap_span = 15;
    ViewSettings heatmap_on;
    heatmap_on.heatmap = true;
    ViewSettings older_file;  // written before the depth view could be chosen
    older_file.heatmap = false;
    older_file.cumulative_depth = true;
    older_file.heatmap_span = 30;
    ViewSettings ladder_only;
    ladder_only.view = tarnwick_gui::DepthView::price_ladder;
    ViewSettings grouped;
    grouped.price_grouping = {{"ABAT", 10}};
    grouped.large_size = 1;
    const std::vector<Case> cases = {
        {"empty object", "{}", ViewSettings{}},
        {"span only", R"({"heatmap_span": 15})", span15},
        {"heatmap only", R"({"heatmap": true})", heatmap_on},
        {"null heatmap is not chosen", R"({"heatmap": null, "heatmap_span": 15})", span15},
        {"a file from before the depth view",
         R"({"heatmap": false, "volume_at_price": false, "cumulative_depth": true, "heatmap_span": 30})", older_file},
        {"view only", R"({"view": "price_ladder"})", ladder_only},
        {"grouping and threshold", R"({"price_grouping": {"ABAT": 10}, "large_size": 1, "bar_scale": "linear"})",
         grouped},
        {"automatic threshold", R"({"large_size": null})", ViewSettings{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = tarnwick_gui::parse_view_settings(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expected);
    }
}

// Every text here must be refused with a non-empty message. The parser rejects trailing text,
// duplicate keys, unknown keys, a byte-order mark, a NUL and bad UTF-8. Number fields must be
// integers, so 5.0 is refused. The huge span is 2^64 + 5, which a wrapping conversion would turn
// into the offered value 5.
TEST(ViewSettingsFormat, UnusableTexts) {
    // The symbol rules shown are upper case, not empty and not 17 characters long. Grouping and
    // span values must be ones already accepted elsewhere here, such as 5, 10, 25, 100 or 15 and
    // 30.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not an object", "[true]"},
        {"text after the object", R"({"heatmap": true} x)"},
        {"duplicate key", R"({"heatmap_span": 5, "heatmap_span": 15})"},
        {"heatmap as text", R"({"heatmap": "yes"})"},
        {"flag as number", R"({"volume_at_price": 1})"},
        {"flag null", R"({"cumulative_depth": null})"},
        {"span not offered", R"({"heatmap_span": 7})"},
        {"span negative", R"({"heatmap_span": -5})"},
        {"span fractional", R"({"heatmap_span": 5.0})"},
        {"span as text", R"({"heatmap_span": "5"})"},
        {"span huge", R"({"heatmap_span": 18446744073709551621})"},
        {"not UTF-8", "{\"x\": \"\xC3\x28\"}"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"NUL inside", std::string("{}\0", 3)},
        {"unknown key (a mistyped one)", R"({"heatmap_spn": 15})"},
        {"view not offered", R"({"view": "dom"})"},
        {"view as flag", R"({"view": true})"},
        {"grouping not offered", R"({"price_grouping": {"ABAT": 3}})"},
        {"grouping zero", R"({"price_grouping": {"ABAT": 0}})"},
        {"grouping as text", R"({"price_grouping": {"ABAT": "5"}})"},
        {"grouping as a list", R"({"price_grouping": [5]})"},
        {"grouping for a lower-case symbol", R"({"price_grouping": {"abat": 5}})"},
        {"grouping for an empty symbol", R"({"price_grouping": {"": 5}})"},
        {"grouping for a long symbol", R"({"price_grouping": {"ABCDEFGHIJKLMNOPQ": 5}})"},
        {"grouping given twice for a symbol", R"({"price_grouping": {"ABAT": 5, "ABAT": 10}})"},
        {"grouping nested deeper", R"({"price_grouping": {"ABAT": {"x": 5}}})"},
        {"threshold zero", R"({"large_size": 0})"},
        {"threshold negative", R"({"large_size": -100})"},
        {"threshold fractional", R"({"large_size": 2.5})"},
        {"threshold beyond the range", R"({"large_size": 1000000000001})"},
        {"bar scale not offered", R"({"bar_scale": "sqrt"})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto parsed = tarnwick_gui::parse_view_settings(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_FALSE(parsed.error().message.empty()) << "the problem is named";
    }
}

// The argument form uses camelCase keys. Each key that the cases remove is refused, unlike the
// file form where keys may be left out. heatmap and largeSize accept null. Each error message must
// name the offending key.
TEST(ViewSettingsArgs, CommandArgumentsAreCheckedOneByOne) {
    using nlohmann::json;
    const json good = {{"heatmap", nullptr},   {"volumeAtPrice", false}, {"cumulativeDepth", true},
                       {"heatmapSpan", 15},    {"view", "price_ladder"}, {"priceGrouping", {{"ABAT", 25}}},
                       {"largeSize", nullptr}, {"barScale", "log"}};
    auto parsed = tarnwick_gui::view_settings_from_args(good);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_FALSE(parsed->heatmap.has_value());
    EXPECT_FALSE(parsed->volume_at_price);
    EXPECT_TRUE(parsed->cumulative_depth);
    EXPECT_EQ(parsed->heatmap_span, 15u);
    EXPECT_EQ(parsed->view, tarnwick_gui::DepthView::price_ladder);
    EXPECT_EQ(parsed->price_grouping, (std::map<std::string, std::uint32_t>{{"ABAT", 25}}));
    EXPECT_FALSE(parsed->large_size.has_value());
    EXPECT_EQ(parsed->bar_scale, tarnwick_gui::BarScale::log);
    auto with_threshold = good;
    with_threshold["largeSize"] = 40000;
    auto threshold = tarnwick_gui::view_settings_from_args(with_threshold);
    ASSERT_TRUE(threshold.has_value()) << threshold.error().message;
    EXPECT_EQ(threshold->large_size, std::optional<std::uint64_t>(40000));

    struct Case {
        const char* change;
        json args;
        const char* mentions;
    };
    // with and without copy the good arguments and change one key, so each case fails for exactly
    // one reason.
    auto with = [&](const char* key, json value) {
        json a = good;
        a[key] = std::move(value);
        return a;
    };
    auto without = [&](const char* key) {
        json a = good;
        a.erase(key);
        return a;
    };
    const std::vector<Case> cases = {
        {"heatmap missing", without("heatmap"), "heatmap"},
        {"heatmap as text", with("heatmap", "on"), "heatmap"},
        {"flag missing", without("cumulativeDepth"), "cumulativeDepth"},
        {"flag as number", with("volumeAtPrice", 0), "volumeAtPrice"},
        {"snake_case key is not the argument", without("heatmapSpan"), "heatmapSpan"},
        {"span not offered", with("heatmapSpan", 2), "heatmapSpan"},
        {"span as text", with("heatmapSpan", "5"), "heatmapSpan"},
        {"not an object", json::array(), "heatmap"},
        {"view missing", without("view"), "view"},
        {"view not offered", with("view", "ladder"), "view"},
        {"grouping missing", without("priceGrouping"), "priceGrouping"},
        {"grouping not offered", with("priceGrouping", {{"ABAT", 4}}), "priceGrouping"},
        {"grouping symbol with a path", with("priceGrouping", {{"../x", 5}}), "priceGrouping"},
        {"threshold missing", without("largeSize"), "largeSize"},
        {"threshold zero", with("largeSize", 0), "largeSize"},
        {"threshold as text", with("largeSize", "1000"), "largeSize"},
        {"bar scale missing", without("barScale"), "barScale"},
        {"bar scale not offered", with("barScale", "sqrt"), "barScale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        auto result = tarnwick_gui::view_settings_from_args(c.args);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().message.find(c.mentions), std::string::npos) << result.error().message;
    }
}

// file and settings_file build the expected paths from the fixture's config home, independent of
// the code under test.
class ViewSettingsFiles : public ::testing::Test {
protected:
    orlo_test::PrivateHome home_;
    fs::path file() const { return home_.config_home() / "tarnwick-gui" / "views.json"; }
    fs::path settings_file() const { return home_.config_home() / "tarnwick-gui" / "settings.json"; }
};

TEST_F(ViewSettingsFiles, LivesBesideTheSettingsFile) {
    EXPECT_EQ(tarnwick_gui::view_settings_path(), file());
    EXPECT_EQ(tarnwick_gui::config_path(), settings_file());
}

TEST_F(ViewSettingsFiles, SavedOwnerOnlyReadBackAndTheSettingsFileUntouched) {
    tarnwick_gui::SavedSettings settings;
    settings.depth = 25;
    // Saving the ordinary settings first gives a file whose bytes can later show that saving the
    // view settings left it alone.
    ASSERT_TRUE(tarnwick_gui::save(settings).has_value());
    const std::string settings_before = slurp(settings_file());

    // With umask 0, any group or other bits the save asked for would survive, so the 0600 result
    // shows the save sets owner-only permissions itself. The old umask is restored straight after.
    const mode_t old_umask = ::umask(0);
    auto saved = tarnwick_gui::save_view_settings(chosen());
    ::umask(old_umask);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(tarnwick_gui::load_view_settings(), chosen());
    EXPECT_EQ(slurp(settings_file()), settings_before);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path()))
        names.push_back(entry.path().filename().string());
    // Sorting makes the comparison independent of directory iteration order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "views.json"})) << "no temporary file left behind";
}

// Every unusable file yields the defaults, because load_view_settings returns settings directly
// and reports no error.
TEST_F(ViewSettingsFiles, MissingOrUnusableFileGivesDefaults) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"no file", [] {}},
        {"broken JSON", [&] { write_file(file(), R"({"heatmap": tru)"); }},
        {"wrong type", [&] { write_file(file(), R"({"heatmap_span": "30"})"); }},
        {"a folder", [&] { fs::create_directories(file()); }},
        {"a FIFO (must not hang)",
         [&] {
             fs::create_directories(file().parent_path());
             // ASSERT inside the lambda returns only from the lambda, so a failed mkfifo is
             // reported but the load below still runs.
             ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
         }},
        {"far too large", [&] { write_file(file(), "{\"x\": \"" + std::string(100000, 'a') + "\"}"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Removing with an error_code clears the previous case's file, folder or FIFO, and raises
        // nothing when the path does not exist.
        fs::remove_all(file(), ec);
        c.make();
        EXPECT_EQ(tarnwick_gui::load_view_settings(), ViewSettings{});
    }
}

TEST_F(ViewSettingsFiles, AFileThatCannotBeWrittenIsReported) {
    // A directory where the file should be makes the save fail, and the error must carry a
    // message.
    fs::create_directories(file());  // a folder in the file's place
    auto saved = tarnwick_gui::save_view_settings(chosen());
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().message.empty());
}

}  // namespace
