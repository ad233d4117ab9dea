/*
 * Tests the saved-settings record: the exact bytes serialize_settings writes, what parse_settings
 * accepts or rejects, where config_path and legacy_config_path point for each environment, and how
 * save and load act on the files under a private home. Save and load share the SettingsFiles
 * fixture, whose current() and legacy() paths are both derived from home_. Load is driven through
 * a KeyStorer callback that KeyRecorder builds, so each test can see which keys load handed over
 * and can make the hand-over fail.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/files.hpp>
#include <support/secret_service_fixture.hpp>

#include "config/settings.hpp"

namespace {

namespace fs = std::filesystem;
using orlo_test::slurp;
using orlo_test::write_file;
using tarnwick_gui::SavedSettings;

// Masking with perms::mask keeps every permission bit, set-id and sticky included, so comparing
// against owner_read|owner_write fails if any extra bit is set.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Sets every field except api_key, so it serves as a round-trip value and as the base that
// with_key differs from by the key alone.
SavedSettings full() {
    SavedSettings s;
    s.remote = "wss://relay.example/api/ws/l2";
    s.protocol = "quic-tunnel";
    s.quic_url = "quic://relay.example:4433";
    s.depth = 25;
    s.tunnel_quic_url = "quic://tunnel.example:4433";
    s.tunnel_ibkr_host = "ibkr-gateway:4001";
    return s;
}

// ---- file format ----

TEST(SettingsFormat, WrittenBytesAreExact) {
    struct Case {
        const char* name;
        SavedSettings settings;
        std::string expected;
    };
    SavedSettings depth_only;
    depth_only.depth = 25;
    SavedSettings with_key = full();
    with_key.api_key = "secret-key";
    SavedSettings odd_text;
    odd_text.remote = "a\"b\\c/ä€\x01\t";
    // 2^64-1, the largest uint64, must come out as plain digits with no exponent.
    odd_text.depth = 18446744073709551615u;

    // The expected strings pin the key order, the two-space indent, null for absent fields and the
    // absence of a trailing newline.
    const std::vector<Case> cases = {
        {"all absent", SavedSettings{},
         "{\n  \"remote\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n  \"quic_url\": null,\n  \"depth\": "
         "null,\n  \"tunnel_quic_url\": null,\n  \"tunnel_ibkr_host\": null\n}"},
        {"depth only", depth_only,
         "{\n  \"remote\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n  \"quic_url\": null,\n  \"depth\": "
         "25,\n  \"tunnel_quic_url\": null,\n  \"tunnel_ibkr_host\": null\n}"},
        {"every field", full(),
         "{\n  \"remote\": \"wss://relay.example/api/ws/l2\",\n  \"api_key\": null,\n  \"protocol\": "
         "\"quic-tunnel\",\n  \"quic_url\": \"quic://relay.example:4433\",\n  \"depth\": 25,\n  "
         "\"tunnel_quic_url\": \"quic://tunnel.example:4433\",\n  \"tunnel_ibkr_host\": \"ibkr-gateway:4001\"\n}"},
        {"a key is never written", with_key, tarnwick_gui::serialize_settings(full())},
        {"escapes and the largest depth", odd_text,
         "{\n  \"remote\": \"a\\\"b\\\\c/ä€\\u0001\\t\",\n  \"api_key\": null,\n  \"protocol\": null,\n  "
         "\"quic_url\": null,\n  \"depth\": 18446744073709551615,\n  \"tunnel_quic_url\": null,\n  "
         "\"tunnel_ibkr_host\": null\n}"},
    };
    // SCOPED_TRACE tags any failure with the case name, since the loop shares one test body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tarnwick_gui::serialize_settings(c.settings), c.expected);
    }
}

TEST(SettingsFormat, ReadingAcceptsAnyOrderMissingKeysNullsAndUnknownKeys) {
    struct Case {
        const char* name;
        std::string text;
        SavedSettings expected;
    };
    SavedSettings depth_only;
    depth_only.depth = 25;
    SavedSettings with_key;
    with_key.api_key = "k";
    with_key.protocol = "ws";
    SavedSettings zero_depth;
    zero_depth.depth = 0;
    SavedSettings big;
    big.depth = 18446744073709551615u;

    // The nested case shows that duplicates count only among top-level keys: the two depths inside
    // "x" are not an error and do not set depth. Minus zero parses as 0 even though -1 is rejected
    // in the next test.
    const std::vector<Case> cases = {
        {"only the depth", R"({"depth": 25})", depth_only},
        {"empty object", "{}", SavedSettings{}},
        {"nulls", R"({"remote":null,"depth":null,"api_key":null})", SavedSettings{}},
        {"any order and surrounding white space", " \n\t{\"protocol\":\"ws\",\"api_key\":\"k\"}\r\n ", with_key},
        {"unknown keys of any type, repeated too",
         R"({"depth":25,"theme":{"a":[1,2,{"b":null}]},"x":1,"x":"again","stats_visible":true})", depth_only},
        {"known names nested in an unknown value", R"({"x":{"depth":1,"depth":2},"depth":25})", depth_only},
        {"zero depth", R"({"depth":0})", zero_depth},
        {"minus zero is zero", R"({"depth":-0})", zero_depth},
        {"largest depth", R"({"depth":18446744073709551615})", big},
        {"written file", tarnwick_gui::serialize_settings(full()), full()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = tarnwick_gui::parse_settings(c.text);
        // ASSERT ends the test at the first failed parse, so *parsed is never read from an empty
        // optional.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expected);
    }
}

// A single defect anywhere must reject the whole text rather than yield a partial record. Depth
// must be a non-negative integer literal that fits in 64 bits, so 25.0, 1e2 and 2^64 all fail.
// String fields must be strings. Duplicate keys fail even when one value is null. There must be
// exactly one top-level object. UTF-8 is checked in the values of unknown keys as well as in known
// ones.
TEST(SettingsFormat, StrictReadingRejectsTheWholeFile) {
    // The NUL case builds the string with an explicit length of 14: the 13 characters of the
    // object plus the NUL, which the const char* constructor would drop.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"white space only", "  \n"},
        {"a key given twice", R"({"depth": 25, "remote": "a", "depth": 30})"},
        {"a key given twice with null", R"({"remote": null, "remote": "x"})"},
        {"depth as text", R"({"depth": "25"})"},
        {"negative depth", R"({"depth": -1})"},
        {"fractional depth", R"({"depth": 25.0})"},
        {"exponent depth", R"({"depth": 1e2})"},
        {"depth beyond 64 bits", R"({"depth": 18446744073709551616})"},
        {"remote as number", R"({"remote": 5})"},
        {"protocol as boolean", R"({"protocol": true})"},
        {"url as array", R"({"quic_url": ["quic://h:1"]})"},
        {"key as object", R"({"api_key": {}})"},
        {"text after the object", R"({"depth": 25} x)"},
        {"second object", R"({"depth": 25}{})"},
        {"trailing comma", R"({"depth": 25,})"},
        {"comment", "{\"depth\": 25 /* c */}"},
        {"array at the top", R"([{"depth": 25}])"},
        {"null at the top", "null"},
        {"number at the top", "25"},
        {"truncated", R"({"depth": 25)"},
        {"invalid byte in a string", "{\"remote\": \"a\xff\"}"},
        {"invalid byte in an unknown key's value", "{\"depth\": 25, \"x\": \"\xc3\x28\"}"},
        {"overlong encoding", "{\"remote\": \"\xc0\xaf\"}"},
        {"encoded surrogate", "{\"remote\": \"\xed\xa0\x80\"}"},
        {"lone escaped surrogate", R"({"remote": "\ud800"})"},
        {"byte-order mark", "\xEF\xBB\xBF{\"depth\": 25}"},
        {"NUL inside", std::string("{\"depth\": 25}\0", 14)},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(tarnwick_gui::parse_settings(text).has_value());
    }
}

// ---- locations ----

class SettingsFiles : public ::testing::Test {
protected:
    orlo_test::PrivateHome home_;
    // current() follows config_home(), while legacy() is built from home() alone;
    // LegacyPathComesFromHomeOnly depends on that difference.
    fs::path current() const { return home_.config_home() / "tarnwick-gui" / "settings.json"; }
    fs::path legacy() const { return home_.home() / ".config" / "kestavine" / "tarnwick-gui.json"; }
};

// Gives the current user's home directory from the password database, or "" when there is no entry
// or no directory. The expected paths for the cases without a usable HOME are built from it.
std::string password_database_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

// The order under test is: an absolute XDG_CONFIG_HOME, then a non-empty HOME, then the password
// database. A relative or empty XDG_CONFIG_HOME counts as absent.
TEST_F(SettingsFiles, ConfigPathFollowsXdgThenHomeThenThePasswordDatabase) {
    const std::string home = home_.home().string();
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home_var;
        std::string expected;
    };
    const std::string pw = password_database_home();
    const std::vector<Case> cases = {
        {"absolute XDG_CONFIG_HOME", "/srv/cfg", home, "/srv/cfg/tarnwick-gui/settings.json"},
        {"absolute XDG_CONFIG_HOME without HOME", "/srv/cfg", std::nullopt, "/srv/cfg/tarnwick-gui/settings.json"},
        {"relative XDG_CONFIG_HOME", "rel/cfg", home, home + "/.config/tarnwick-gui/settings.json"},
        {"empty XDG_CONFIG_HOME", "", home, home + "/.config/tarnwick-gui/settings.json"},
        {"no XDG_CONFIG_HOME", std::nullopt, home, home + "/.config/tarnwick-gui/settings.json"},
        {"empty HOME", std::nullopt, "", pw + "/.config/tarnwick-gui/settings.json"},
        {"no HOME", std::nullopt, std::nullopt, pw + "/.config/tarnwick-gui/settings.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orlo_test::ScopedEnvironment env;
        c.xdg ? env.set("XDG_CONFIG_HOME", *c.xdg) : env.unset("XDG_CONFIG_HOME");
        c.home_var ? env.set("HOME", *c.home_var) : env.unset("HOME");
        auto path = tarnwick_gui::config_path();
        // With no usable HOME, no XDG value and no password-database home, no path can be built,
        // so config_path must return empty instead of a path rooted at "".
        if (pw.empty() && (!c.home_var || c.home_var->empty()) && !c.xdg) {
            EXPECT_FALSE(path.has_value());
            continue;
        }
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(path->string(), c.expected);
    }
}

// Unlike config_path, the legacy path ignores XDG_CONFIG_HOME and has no password-database
// fallback: an empty or unset HOME gives no path.
TEST_F(SettingsFiles, LegacyPathComesFromHomeOnly) {
    EXPECT_EQ(tarnwick_gui::legacy_config_path(), legacy());
    orlo_test::ScopedEnvironment env;
    env.set("XDG_CONFIG_HOME", "/srv/cfg");
    EXPECT_EQ(tarnwick_gui::legacy_config_path(), legacy()) << "XDG_CONFIG_HOME does not move it";
    env.set("HOME", "");
    EXPECT_FALSE(tarnwick_gui::legacy_config_path().has_value());
    env.unset("HOME");
    EXPECT_FALSE(tarnwick_gui::legacy_config_path().has_value());
}

// ---- save ----

TEST_F(SettingsFiles, SaveCreatesFoldersAndAnOwnerOnlyFile) {
    const mode_t old_umask = ::umask(0);  // even a permissive umask must not widen the file
    auto saved = tarnwick_gui::save(full());
    ::umask(old_umask);
    // gtest evaluates the streamed message only when the assertion fails, so error() is never
    // called on a successful result.
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(slurp(current()), tarnwick_gui::serialize_settings(full()));
    EXPECT_EQ(mode_of(current()), fs::perms::owner_read | fs::perms::owner_write);

    // The folder must end up holding exactly one entry, the settings file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(current().parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"}) << "no temporary file left behind";
}

TEST_F(SettingsFiles, SavingTwiceGivesTheSameBytesAndTightensAnOpenFile) {
    // Starts from an existing world-readable file (owner read/write plus group and others read),
    // so the test checks that save narrows the mode of a file that is already there instead of
    // keeping it.
    write_file(current(), "old");
    fs::permissions(current(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(tarnwick_gui::save(full()).has_value());
    const std::string first = slurp(current());
    ASSERT_TRUE(tarnwick_gui::save(full()).has_value());
    EXPECT_EQ(slurp(current()), first);
    EXPECT_EQ(mode_of(current()), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsFiles, SaveReportsAFolderThatCannotBeCreated) {
    // A regular file in the folder's place makes creating the folder fail; the test requires only
    // a non-empty message.
    write_file(home_.config_home() / "tarnwick-gui", "a file where the folder should be");
    auto saved = tarnwick_gui::save(full());
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().message.empty());
}

TEST_F(SettingsFiles, SaveReportsAFileThatCannotBeWritten) {
    fs::create_directories(current());  // a folder in the file's place
    auto saved = tarnwick_gui::save(full());
    ASSERT_FALSE(saved.has_value());
    // The test requires the word "directory" somewhere in the message.
    EXPECT_NE(saved.error().message.find("directory"), std::string::npos) << saved.error().message;
}

// ---- load ----

struct KeyRecorder {
    // stored records every key given to the storer, in order; succeed is what the storer reports
    // back.
    std::vector<std::string> stored;
    bool succeed = true;
    tarnwick_gui::KeyStorer storer() {
        // The lambda captures this, so the KeyRecorder must outlive every storer it hands out.
        return [this](const std::string& key) {
            stored.push_back(key);
            return succeed;
        };
    }
};

TEST_F(SettingsFiles, NothingSavedGivesAnAllAbsentRecord) {
    KeyRecorder keys;
    EXPECT_EQ(tarnwick_gui::load(keys.storer()), SavedSettings{});
    EXPECT_FALSE(fs::exists(current())) << "loading creates nothing";
}

TEST_F(SettingsFiles, UnusableCurrentFileGivesAllAbsentWithoutFallingBackToLegacy) {
    // The legacy file holds depth 40, so any case that returned 40 would show a fall-back to the
    // legacy file; every case must return the all-absent record instead.
    write_file(legacy(), R"({"depth": 40})");
    KeyRecorder keys;
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Opening a FIFO that has no writer for reading would block, so load must not block on it. 2
    // << 20 is 2,097,152 'a' characters; the JSON is otherwise valid, so only its size can make
    // load reject it.
    const std::vector<Case> cases = {
        {"invalid JSON", [&] { write_file(current(), R"({"depth": 25, "depth": 26})"); }},
        {"a folder", [&] { fs::create_directories(current()); }},
        {"a FIFO (must not hang)", [&] { ASSERT_EQ(::mkfifo(current().c_str(), 0600), 0); }},
        {"far too large",
         [&] { write_file(current(), "{\"depth\": 25, \"x\": \"" + std::string(2 << 20, 'a') + "\"}"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears the previous case's file, folder or FIFO; the error_code form keeps the first
        // iteration, where nothing exists yet, from throwing.
        fs::remove_all(current(), ec);
        c.make();
        EXPECT_EQ(tarnwick_gui::load(keys.storer()), SavedSettings{});
    }
    // None of the cases gets as far as handing a key to the store.
    EXPECT_TRUE(keys.stored.empty());
}

TEST_F(SettingsFiles, LegacyFileIsReadOnlyWhileTheCurrentFileIsMissing) {
    write_file(legacy(), R"({"depth": 40, "remote": "wss://legacy/ws"})");
    KeyRecorder keys;
    auto from_legacy = tarnwick_gui::load(keys.storer());
    EXPECT_EQ(from_legacy.depth, 40u);
    EXPECT_EQ(from_legacy.remote, "wss://legacy/ws");
    EXPECT_FALSE(fs::exists(current())) << "no key, so nothing is migrated";

    // Once save has created the current file, later edits to the legacy file must have no effect
    // on load.
    SavedSettings mine;
    mine.depth = 12;
    ASSERT_TRUE(tarnwick_gui::save(mine).has_value());
    write_file(legacy(), R"({"depth": 99})");
    EXPECT_EQ(tarnwick_gui::load(keys.storer()), mine) << "legacy edits no longer matter";
}

// A key found in the legacy file is handed to the store and left out of the returned record. The
// current file is then written from that key-less record with mode 0600, and the legacy file keeps
// its bytes.
TEST_F(SettingsFiles, KeyInTheFileMovesToTheStoreAndTheFileIsRewritten) {
    const std::string legacy_text = R"({"api_key": "old-key", "depth": 30, "protocol": "ws"})";
    write_file(legacy(), legacy_text);
    KeyRecorder keys;
    auto loaded = tarnwick_gui::load(keys.storer());
    EXPECT_FALSE(loaded.api_key.has_value());
    EXPECT_EQ(loaded.depth, 30u);
    EXPECT_EQ(keys.stored, std::vector<std::string>{"old-key"});
    EXPECT_EQ(slurp(current()), tarnwick_gui::serialize_settings(loaded));
    EXPECT_EQ(mode_of(current()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(slurp(legacy()), legacy_text) << "the legacy file is never written";

    // The next start reads the current file: nothing left to move.
    EXPECT_EQ(tarnwick_gui::load(keys.storer()), loaded);
    // The second load reads the key-less current file, so the storer is not called again and the
    // count stays at 1.
    EXPECT_EQ(keys.stored.size(), 1u);
}

// When the storer reports failure, the record still comes back without the key, and the current
// file keeps its exact bytes, key included.
TEST_F(SettingsFiles, KeyThatCannotBeStoredStaysInTheFile) {
    const std::string text = R"({"api_key": "pending", "depth": 30})";
    write_file(current(), text);
    KeyRecorder keys;
    keys.succeed = false;
    auto loaded = tarnwick_gui::load(keys.storer());
    EXPECT_FALSE(loaded.api_key.has_value());
    EXPECT_EQ(loaded.depth, 30u);
    EXPECT_EQ(keys.stored, std::vector<std::string>{"pending"});
    EXPECT_EQ(slurp(current()), text);
}

// An empty key is not handed to the storer and does not cause a rewrite; it only disappears from
// the record.
TEST_F(SettingsFiles, EmptyKeyIsDroppedWithoutStoringOrRewriting) {
    const std::string text = R"({"api_key": "", "depth": 30})";
    write_file(current(), text);
    KeyRecorder keys;
    auto loaded = tarnwick_gui::load(keys.storer());
    EXPECT_FALSE(loaded.api_key.has_value());
    EXPECT_EQ(loaded.depth, 30u);
    EXPECT_TRUE(keys.stored.empty());
    EXPECT_EQ(slurp(current()), text);
}

}  // namespace
