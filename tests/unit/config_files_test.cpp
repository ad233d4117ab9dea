// The files beside the settings file: one rule for every kind when a file cannot be used, checked
// on disk and in the log; and the settings file's own, silent rule next to it.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/files.hpp>
#include <support/secret_service_fixture.hpp>
#include <tarnwick/log.hpp>

#include "alerts/alerts_file.hpp"
#include "config/config_files.hpp"
#include "config/direct_settings.hpp"
#include "config/settings.hpp"
#include "config/view_settings.hpp"
#include "recording/recording_files.hpp"

namespace {

namespace fs = std::filesystem;
using orlo_test::slurp;
using orlo_test::write_file;

/// One kind of file and how the program reads it.
struct FileKind {
    // The file's name inside the program's config folder.
    std::string name;
    // The size limit in bytes; the "too large" case writes a file one byte longer than this.
    std::size_t max_size;
    std::string good_text;        // a usable file that is not the defaults
    std::string wrong_type_text;  // a known key with a value of the wrong type
    // The text that the warning must contain after "not used: " when the wrong-type file is read.
    std::string wrong_type_problem;
    /// Reads the file the way the program does; true when that gave the defaults.
    std::function<bool()> loads_defaults;
};

// Each good text differs from the defaults, so that in the "usable" case `loads_defaults`
// returning false proves the file was really read.
std::vector<FileKind> file_kinds() {
    return {
        {"views.json", 64 * 1024, R"({"heatmap_span": 15})", R"({"heatmap_span": "15"})",
         "\"heatmap_span\" must be 1, 5, 15 or 30",
         [] { return tarnwick_gui::load_view_settings() == tarnwick_gui::ViewSettings{}; }},
        {"direct.json", 64 * 1024, R"({"host": "gw.lan", "port": 4002})", R"({"port": "4002"})",
         "\"port\" must be an integer from 1 to 65535",
         [] { return tarnwick_gui::load_direct_settings() == tarnwick_gui::SavedDirectSettings{}; }},
        {"recording.json", 64 * 1024, R"({"size_limit_mb": 64})", R"({"replay_file": 3})",
         "\"replay_file\" must be a string",
         [] { return tarnwick_gui::load_recording_settings() == tarnwick_gui::RecordingSettings{}; }},
        {"alerts.json", tarnwick_gui::max_alerts_file_size,
         R"({"version": 1, "rules": [{"id": 4, "kind": "feed-stale", "seconds": 10}]})",
         R"({"version": 1, "rules": {}})", "\"rules\" must be an array",
         [] {
             // The alerts loader fills a caller's `Alerts` rather than returning a value, so the
             // defaults are judged by an empty rule list.
             tarnwick_gui::Alerts alerts;
             tarnwick_gui::load_alerts_at_startup(alerts);
             return alerts.engine.rules().empty();
         }},
    };
}

/// A JSON object of `size` bytes that would otherwise be usable but for its unknown key.
std::string object_of_size(std::size_t size) {
    const std::string head = R"({"padding": ")";
    const std::string tail = R"("})";
    // The padding fills the gap exactly. For a size of 65,537, the 13-byte head and the 2-byte
    // tail leave 65,522 `a`s. The size must be at least the 15 bytes of head and tail.
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

struct BrokenCase {
    std::string name;
    // Built from the kind, so that the wrong-type and too-large texts can differ from one file
    // kind to the next.
    std::function<std::string(const FileKind&)> text;
    std::function<std::string(const FileKind&)> problem;  // how the warning starts naming it
};

// In both the empty case and the broken-JSON case, only the fixed prefix of the parser's message
// is checked.
std::vector<BrokenCase> broken_cases() {
    return {
        {"empty", [](const FileKind&) { return std::string(); }, [](const FileKind&) { return "not valid JSON: "; }},
        {"broken JSON", [](const FileKind&) { return std::string(R"({"version": 1,)"); },
         [](const FileKind&) { return "not valid JSON: "; }},
        {"unknown key", [](const FileKind&) { return std::string(R"({"surprise": true})"); },
         [](const FileKind&) { return "unknown key \"surprise\""; }},
        {"wrong type", [](const FileKind& kind) { return kind.wrong_type_text; },
         [](const FileKind& kind) { return kind.wrong_type_problem; }},
        {"too large", [](const FileKind& kind) { return object_of_size(kind.max_size + 1); },
         [](const FileKind& kind) { return "larger than " + std::to_string(kind.max_size) + " bytes"; }},
    };
}

// For each kind, the test runs through a missing file, a usable file, each broken case, and then a
// second broken file while a first one is already kept aside.
TEST(ConfigFiles, EveryKindOfFileFollowsTheOneRuleForAFileThatCannotBeUsed) {
    for (const FileKind& kind : file_kinds()) {
        SCOPED_TRACE(kind.name);
        // A fresh home for each kind, so that files and aside copies from one kind cannot affect
        // the next.
        orlo_test::PrivateHome home;
        const fs::path file = home.config_home() / "tarnwick-gui" / kind.name;
        // The aside copy's path is the full file name with ".broken" appended, in the same folder.
        const fs::path aside = file.string() + ".broken";

        {
            SCOPED_TRACE("missing");
            tarnwick::log::Capture log;
            EXPECT_TRUE(kind.loads_defaults());
            EXPECT_EQ(log.count(spdlog::level::warn, ""), 0u);
            EXPECT_FALSE(fs::exists(aside));
            // Reading a missing file must not even create the config folder.
            EXPECT_FALSE(fs::exists(file.parent_path())) << "reading creates nothing";
        }
        {
            SCOPED_TRACE("usable");
            write_file(file, kind.good_text);
            tarnwick::log::Capture log;
            EXPECT_FALSE(kind.loads_defaults());
            EXPECT_EQ(log.count(spdlog::level::warn, ""), 0u);
            // A usable file is read and left byte for byte as it was.
            EXPECT_EQ(slurp(file), kind.good_text);
            EXPECT_FALSE(fs::exists(aside));
        }
        for (const BrokenCase& broken : broken_cases()) {
            SCOPED_TRACE(broken.name);
            // Removes the previous case's aside copy; otherwise a leftover copy would satisfy the
            // existence check below even if this case kept nothing aside.
            fs::remove(aside);
            const std::string text = broken.text(kind);
            write_file(file, text);
            // Capturing starts after the write, so only what the load logs is counted.
            tarnwick::log::Capture log;

            EXPECT_TRUE(kind.loads_defaults());
            // The broken file is moved away rather than deleted: it is gone from its place, and
            // the aside copy holds the same bytes.
            EXPECT_FALSE(fs::exists(file));
            EXPECT_TRUE(fs::is_regular_file(aside));
            EXPECT_EQ(slurp(aside), text) << "the file is kept aside unchanged";
            // Exactly one warning in total, and the two checks below each find their text once, so
            // the reason and where the file was kept must share that one record.
            EXPECT_EQ(log.count(spdlog::level::warn, ""), 1u);
            EXPECT_EQ(log.count(spdlog::level::warn,
                                "Config file " + file.string() + " not used: " + broken.problem(kind), "tarnwick_gui"),
                      1u);
            EXPECT_EQ(log.count(spdlog::level::warn, "kept as " + aside.string() + "; using the defaults"), 1u);

            // Read again (a restart, or a command asking again): defaults, silently; the file
            // kept aside stays as it was.
            EXPECT_TRUE(kind.loads_defaults());
            // The second read finds no file at all and takes the silent path for a missing file,
            // so the warning count stays at one.
            EXPECT_EQ(log.count(spdlog::level::warn, ""), 1u);
            EXPECT_EQ(slurp(aside), text);
        }
        {
            SCOPED_TRACE("a second broken file replaces the first one kept aside");
            // The aside copy from the last broken case is still present here; this checks that it
            // is overwritten rather than kept or renamed.
            write_file(file, "{");
            tarnwick::log::Capture log;
            EXPECT_TRUE(kind.loads_defaults());
            EXPECT_EQ(slurp(aside), "{");
            EXPECT_EQ(log.count(spdlog::level::warn, ""), 1u);
        }
    }
}

// The settings file follows a different rule from the other kinds: nothing is logged, nothing is
// moved, and an unknown key alone does not throw away the rest.
TEST(ConfigFiles, TheSettingsFileIsIgnoredSilentlyWhenItCannotBeUsedAndStaysWhereItIs) {
    orlo_test::PrivateHome home;
    const fs::path file = home.config_home() / "tarnwick-gui" / "settings.json";
    struct Case {
        std::string name;
        std::string text;
        bool defaults;
    };
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"broken JSON", R"({"depth": 25,)", true},
        {"unknown key: ignored, the rest is used", R"({"depth": 25, "surprise": true})", false},
        {"wrong type", R"({"depth": "25"})", true},
        {"too large", object_of_size((1 << 20) + 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.text);
        tarnwick::log::Capture log;
        // The loader takes a callback on a string; this one answers false for every string.
        const auto loaded = tarnwick_gui::load([](const std::string&) { return false; });
        // Only the unknown-key case expects real settings, because its `depth` of 25 is still
        // used.
        EXPECT_EQ(loaded == tarnwick_gui::SavedSettings{}, c.defaults);
        EXPECT_EQ(log.records().size(), 0u) << "nothing is logged";
        EXPECT_EQ(slurp(file), c.text) << "the file stays as it is";
        EXPECT_FALSE(fs::exists(file.string() + ".broken"));
    }
}

TEST(ConfigFiles, EveryFileLivesInOneFolderFoundByOneRule) {
    orlo_test::PrivateHome home;
    const fs::path folder = home.config_home() / "tarnwick-gui";
    EXPECT_EQ(tarnwick_gui::config_path(), folder / "settings.json");
    EXPECT_EQ(tarnwick_gui::view_settings_path(), folder / "views.json");
    EXPECT_EQ(tarnwick_gui::direct_settings_path(), folder / "direct.json");
    EXPECT_EQ(tarnwick_gui::recording_settings_path(), folder / "recording.json");
    EXPECT_EQ(tarnwick_gui::alerts_path(), folder / "alerts.json");
    // Recordings go under the data home, in an "orlo" folder, not next to the config files.
    EXPECT_EQ(tarnwick_gui::recordings_dir(), home.data_home() / "orlo" / "recordings");

    // A relative XDG variable is ignored; an empty HOME falls back to the password database.
    home.environment().set("XDG_CONFIG_HOME", "relative/config");
    home.environment().set("XDG_DATA_HOME", "relative/data");
    // With both XDG variables rejected, paths fall back to `.config` and `.local/share` under the
    // home folder.
    EXPECT_EQ(tarnwick_gui::alerts_path(), home.home() / ".config" / "tarnwick-gui" / "alerts.json");
    EXPECT_EQ(tarnwick_gui::recordings_dir(), home.home() / ".local" / "share" / "orlo" / "recordings");
    home.environment().set("HOME", "");
    const auto from_passwd = tarnwick_gui::home_directory();
    ASSERT_TRUE(from_passwd.has_value());
    // A home found through the password database must be a real, non-empty path before it is used
    // below.
    EXPECT_FALSE(from_passwd->empty());
    EXPECT_EQ(tarnwick_gui::config_home(), *from_passwd / ".config");
    EXPECT_EQ(tarnwick_gui::data_home(), *from_passwd / ".local" / "share");
}

}  // namespace
