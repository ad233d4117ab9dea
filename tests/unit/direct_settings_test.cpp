// The direct mode's gateway settings: their own file beside the settings file, read strictly,
// composed with the command line at start-up, and the arguments of their save command.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <support/files.hpp>
#include <support/secret_service_fixture.hpp>

#include "config/direct_settings.hpp"
#include "config/settings.hpp"
#include "config/startup_config.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick_gui::DirectSettings;
using tarnwick_gui::SavedDirectSettings;

using orlo_test::slurp;
using orlo_test::write_file;

DirectSettings gateway_live() {
    DirectSettings s;
    s.host = "gw.lan";
    s.port = 4001;
    s.client_id = -7;
    return s;
}

TEST(DirectSettingsFormat, WrittenTextAndReadingBack) {
    EXPECT_EQ(tarnwick_gui::serialize_direct_settings(DirectSettings{}),
              "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 7497,\n  \"client_id\": 1100\n}");
    EXPECT_EQ(tarnwick_gui::serialize_direct_settings(gateway_live()),
              "{\n  \"host\": \"gw.lan\",\n  \"port\": 4001,\n  \"client_id\": -7\n}");
    // Reading back what was written gives every field as present, so a round trip turns a
    // DirectSettings into a SavedDirectSettings with no absent values.
    for (const DirectSettings& s : {DirectSettings{}, gateway_live()}) {
        auto back = tarnwick_gui::parse_direct_settings(tarnwick_gui::serialize_direct_settings(s));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, (SavedDirectSettings{s.host, s.port, s.client_id}));
    }
}

TEST(DirectSettingsFormat, PartialNullAndUnknownKeys) {
    struct Case {
        const char* name;
        std::string text;
        SavedDirectSettings expected;
    };
    // A missing key and a null value both read as absent, while a zero client_id is kept as a
    // value. The range ends 65535 and the smallest 32-bit int are accepted. The smallest is
    // written as -2147483647 - 1 because the literal 2147483648 does not fit an int before it is
    // negated.
    const std::vector<Case> cases = {
        {"empty object", "{}", {}},
        {"port only", R"({"port": 4002})", {std::nullopt, 4002, std::nullopt}},
        {"nulls are absent", R"({"host": null, "port": null, "client_id": 0})", {std::nullopt, std::nullopt, 0}},
        {"host only", R"({"host": "::1"})", {"::1", std::nullopt, std::nullopt}},
        {"port range ends", R"({"port": 65535, "client_id": -2147483648})", {std::nullopt, 65535, -2147483647 - 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = tarnwick_gui::parse_direct_settings(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(DirectSettingsFormat, UnusableTexts) {
    // Each text here is refused as a whole rather than partly used. The faults are wrong types, an
    // empty host, a port outside 1..65535 or written with a fraction, a client id outside the
    // 32-bit signed range, bad UTF-8, a leading byte-order mark, a NUL after the object, duplicate
    // keys and unknown keys.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not an object", R"(["127.0.0.1", 7497])"},
        {"text after the object", R"({"port": 7497} x)"},
        {"duplicate key", R"({"port": 7497, "port": 4001})"},
        {"host as number", R"({"host": 127})"},
        {"host empty", R"({"host": ""})"},
        {"port as text", R"({"port": "7497"})"},
        {"port zero", R"({"port": 0})"},
        {"port negative", R"({"port": -1})"},
        {"port too large", R"({"port": 65536})"},
        {"port fractional", R"({"port": 7497.0})"},
        {"port boolean", R"({"port": true})"},
        {"client id too large", R"({"client_id": 2147483648})"},
        {"client id too small", R"({"client_id": -2147483649})"},
        {"client id huge", R"({"client_id": 18446744073709551615})"},
        {"client id as text", R"({"client_id": "1100"})"},
        {"not UTF-8", "{\"host\": \"\xC3\x28\"}"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"NUL inside", std::string("{}\0", 3)},
        {"unknown key (a mistyped one)", R"({"host": "gw.lan", "clientid": 7})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto parsed = tarnwick_gui::parse_direct_settings(text);
        ASSERT_FALSE(parsed.has_value());
        // Refusing is not enough: the error must also carry a non-empty message.
        EXPECT_FALSE(parsed.error().message.empty()) << "the problem is named";
    }
}

TEST(DirectSettingsCompose, SavedOverCommandLineOverDefaults) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        SavedDirectSettings saved;
        DirectSettings expected;
    };
    const std::vector<Case> cases = {
        {"nothing given", {}, {}, {"127.0.0.1", 7497, 1100}},
        {"command line", {"--host", "10.1.1.9", "--port", "4002", "--client-id", "42"}, {}, {"10.1.1.9", 4002, 42}},
        {"empty host and port 0 count as not given", {"--host", "", "--port", "0"}, {}, {"127.0.0.1", 7497, 1100}},
        {"each saved value wins on its own",
         {"--host", "10.1.1.9", "--port", "4002", "--client-id", "42"},
         {std::nullopt, 7496, 9},
         {"10.1.1.9", 7496, 9}},
        {"saved host over the default", {}, {"gw.lan", std::nullopt, std::nullopt}, {"gw.lan", 7497, 1100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // argv starts with a program name because read_command_line takes the argc/argv pair as
        // main receives it. The c_str pointers stay valid because c.words outlives argv.
        std::vector<const char*> argv{"tarnwick-gui"};
        for (const auto& w : c.words) argv.push_back(w.c_str());
        auto parsed = tarnwick_gui::read_command_line(static_cast<int>(argv.size()), argv.data());
        ASSERT_TRUE(std::holds_alternative<tarnwick::Args>(parsed));
        const auto& args = std::get<tarnwick::Args>(parsed);
        EXPECT_EQ(tarnwick_gui::compose_direct_settings(args, c.saved), c.expected);
        // Start-up composes the same values and leaves the connection settings as they were.
        auto values = tarnwick_gui::compose_startup_values(args, tarnwick_gui::SavedSettings{}, std::nullopt, c.saved);
        // compose_startup_values is called both with and without the saved direct settings. The
        // call without them is the reference, so adding direct settings must not change the
        // connection settings.
        EXPECT_EQ(values.direct, c.expected);
        EXPECT_EQ(values.settings, tarnwick_gui::compose_startup_values(args, {}, std::nullopt).settings);
    }
}

TEST(DirectSettingsArgs, CommandArgumentsAreCheckedOneByOne) {
    using nlohmann::json;
    // The save command's arguments use camelCase clientId, unlike the file's client_id. These are
    // the gateway_live values, so a good parse must equal gateway_live().
    const json good = {{"host", "gw.lan"}, {"port", 4001}, {"clientId", -7}};
    auto parsed = tarnwick_gui::direct_settings_from_args(good);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, gateway_live());

    struct Case {
        const char* change;
        json args;
        const char* mentions;
    };
    // with, without and renamed each copy the good arguments and change one key, so each case
    // below has exactly one fault. The error message must then name the argument at fault.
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
    auto renamed = [&](const char* key, const char* to) {
        json a = without(key);
        a[to] = good[key];
        return a;
    };
    // Unlike the file parser, which treats null as absent, the command needs every argument, so a
    // missing host or port and a null port are all refused. A non-object is refused with a message
    // that mentions host.
    const std::vector<Case> cases = {
        {"host missing", without("host"), "host"},
        {"host empty", with("host", ""), "host"},
        {"host as number", with("host", 1), "host"},
        {"port missing", without("port"), "port"},
        {"port as text", with("port", "4001"), "port"},
        {"port zero", with("port", 0), "port"},
        {"port too large", with("port", 70000), "port"},
        {"port null (what the page sends for a blank field)", with("port", nullptr), "port"},
        {"port fractional", with("port", 4001.5), "port"},
        {"snake_case key is not the argument", renamed("clientId", "client_id"), "clientId"},
        {"client id too large", with("clientId", 2147483648LL), "clientId"},
        {"client id as text", with("clientId", "7"), "clientId"},
        {"not an object", json::array(), "host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        auto result = tarnwick_gui::direct_settings_from_args(c.args);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().message.find(c.mentions), std::string::npos) << result.error().message;
    }
}

// These are the paths under the fixture's private home that the code's own paths are compared
// with. direct.json sits in the same tarnwick-gui folder as settings.json.
class DirectSettingsFiles : public ::testing::Test {
protected:
    orlo_test::PrivateHome home_;
    fs::path file() const { return home_.config_home() / "tarnwick-gui" / "direct.json"; }
    fs::path settings_file() const { return home_.config_home() / "tarnwick-gui" / "settings.json"; }
};

TEST_F(DirectSettingsFiles, SavedBesideTheSettingsFileOwnerOnlyAndTheSettingsFileUntouched) {
    EXPECT_EQ(tarnwick_gui::direct_settings_path(), file());
    tarnwick_gui::SavedSettings settings;
    settings.protocol = "direct";
    settings.depth = 25;
    // A settings file is written first so the test can check that saving the direct settings
    // leaves its bytes and its loaded value unchanged.
    ASSERT_TRUE(tarnwick_gui::save(settings).has_value());
    const std::string settings_before = slurp(settings_file());

    // With the umask cleared, an owner-only mode can only come from the save itself, not from the
    // process's mask. The old mask is restored right after.
    const mode_t old_umask = ::umask(0);
    auto saved = tarnwick_gui::save_direct_settings(gateway_live());
    ::umask(old_umask);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(tarnwick_gui::load_direct_settings(), (SavedDirectSettings{"gw.lan", 4001, -7}));
    EXPECT_EQ(slurp(settings_file()), settings_before);
    EXPECT_EQ(tarnwick_gui::load(), settings) << "the settings file reads as before";

    // Listing the folder checks that only the two files remain, so any temporary file used while
    // saving must have been renamed or removed.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"direct.json", "settings.json"})) << "no temporary file left behind";
}

TEST_F(DirectSettingsFiles, MissingOrUnusableFileMeansNothingSaved) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Every case must load as an empty SavedDirectSettings rather than fail. The cases are no
    // file, broken JSON, a wrong type, a directory at the path, a FIFO (which a plain read blocks
    // on when nothing writes to it) and a file of about 100 KB.
    const std::vector<Case> cases = {
        {"no file", [] {}},
        {"broken JSON", [&] { write_file(file(), R"({"port": 40)"); }},
        {"wrong type", [&] { write_file(file(), R"({"host": "gw.lan", "port": "4001"})"); }},
        {"a folder", [&] { fs::create_directories(file()); }},
        {"a FIFO (must not hang)",
         [&] {
             fs::create_directories(file().parent_path());
             ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
         }},
        {"far too large", [&] { write_file(file(), "{\"x\": \"" + std::string(100000, 'a') + "\"}"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all with an error_code clears what the previous case left, folder or FIFO
        // included, and does not throw when nothing is there.
        std::error_code ec;
        fs::remove_all(file(), ec);
        c.make();
        EXPECT_EQ(tarnwick_gui::load_direct_settings(), SavedDirectSettings{});
    }
}

}  // namespace
