// Where recordings go and what they are called, and the recording settings file.

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <support/secret_service_fixture.hpp>

#include "recording/recording_files.hpp"

namespace {

using tarnwick_gui::RecordingSettings;

// In these cases letters and inner dots survive, and every other byte becomes an underscore, so a
// two-byte character gives two. A leading dot is replaced, the symbol is cut to 32 characters, and
// an empty symbol becomes a single underscore. The UTC start time and the extension follow.
TEST(RecordingFiles, FileNameKeepsOnlySafeSymbolCharactersAndTheUtcStart) {
    // 2026-01-02 03:04:05 UTC
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
    struct Case {
        std::string symbol;
        std::string name;
    };
    const Case cases[] = {
        {"ABAT", "ABAT-20260102T030405Z.orlorec"},
        {"BRK.B", "BRK.B-20260102T030405Z.orlorec"},
        {"../../etc/passwd", "_._.._etc_passwd-20260102T030405Z.orlorec"},
        {"/abs", "_abs-20260102T030405Z.orlorec"},
        {"..", "_.-20260102T030405Z.orlorec"},
        {"", "_-20260102T030405Z.orlorec"},
        {"A B\nC\xC3\xA9", "A_B_C__-20260102T030405Z.orlorec"},
        {std::string(40, 'X'), std::string(32, 'X') + "-20260102T030405Z.orlorec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        const std::string name = tarnwick_gui::recording_file_name(c.symbol, start);
        EXPECT_EQ(name, c.name);
        // Whatever the symbol, the name is one path component inside the recordings folder.
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_NE(name.front(), '.');
    }
}

// Within the private home, the folder sits under its data home. An XDG_DATA_HOME that is not
// absolute is ignored in favour of .local/share under home. The settings file lives in its own
// folder under the config home.
TEST(RecordingFiles, FolderFollowsXdgDataHomeOrHome) {
    orlo_test::PrivateHome home;
    EXPECT_EQ(tarnwick_gui::recordings_dir(), home.data_home() / "orlo" / "recordings");
    home.environment().set("XDG_DATA_HOME", "relative/dir");  // not absolute: ignored
    EXPECT_EQ(tarnwick_gui::recordings_dir(), home.home() / ".local" / "share" / "orlo" / "recordings");
    EXPECT_EQ(tarnwick_gui::recording_settings_path(), home.config_home() / "tarnwick-gui" / "recording.json");
}

// parse_recording_settings accepts only an object with the two known keys of the right types, and
// a missing key takes its default. An unknown or repeated key, a wrong type, a non-object,
// unparsable text, or a size limit of 0, -3 or 1048577 all give nullopt. The second half saves and
// loads through the real file.
TEST(RecordingFiles, SettingsFileIsReadStrictlyAndBrokenMeansDefaults) {
    struct Case {
        const char* text;
        std::optional<RecordingSettings> parsed;
    };
    const Case cases[] = {
        {R"({"size_limit_mb": 200, "replay_file": "/tmp/a.orlorec"})", RecordingSettings{200, "/tmp/a.orlorec"}},
        {R"({"size_limit_mb": 5})", RecordingSettings{5, ""}},
        {R"({"size_limit_mb": 5, "other": true})", std::nullopt},
        {R"({})", RecordingSettings{}},
        {R"({"size_limit_mb": 0})", std::nullopt},
        {R"({"size_limit_mb": 1048577})", std::nullopt},
        {R"({"size_limit_mb": -3})", std::nullopt},
        {R"({"size_limit_mb": "10"})", std::nullopt},
        {R"({"replay_file": 3})", std::nullopt},
        {R"({"size_limit_mb": 5, "size_limit_mb": 6})", std::nullopt},
        {"[1]", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = tarnwick_gui::parse_recording_settings(c.text);
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *c.parsed);
        }
    }

    orlo_test::PrivateHome home;
    // Nothing has been saved in the fresh home yet, so loading gives the defaults.
    EXPECT_EQ(tarnwick_gui::load_recording_settings(), RecordingSettings{});
    const RecordingSettings chosen{64, "/data/x.orlorec"};
    ASSERT_TRUE(tarnwick_gui::save_recording_settings(chosen));
    EXPECT_EQ(tarnwick_gui::load_recording_settings(), chosen);
    // serialize and parse must round-trip, so whatever save writes can be read back by the strict
    // parser.
    auto back = tarnwick_gui::parse_recording_settings(tarnwick_gui::serialize_recording_settings(chosen));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, chosen);
}

}  // namespace
