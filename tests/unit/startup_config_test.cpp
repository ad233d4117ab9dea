/*
 * Tests how start-up values are put together. read_command_line turns the words into Args, and any
 * parse error there yields default Args plus one warning. compose_startup_values merges those Args
 * with a SavedSettings record and a key from the secret store. compose_startup runs the whole path
 * from argc/argv, settings file included, and returns either StartupValues or a StartupExit for
 * help and version. The precedence under test is field by field: a saved value beats the command
 * line, a stored key beats --api-key, --replay beats the saved protocol, and the tunnel host is
 * taken only from saved settings.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/secret_service_fixture.hpp>
#include <tarnwick/config.hpp>
#include <tarnwick/log.hpp>

#include "config/startup_config.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::Args;
using tarnwick_gui::SavedSettings;
using tarnwick_gui::StartupExit;
using tarnwick_gui::StartupValues;

// Puts a program name in argv[0] so the words start at argv[1]; the char pointers stay valid
// because words lives until the call returns.
Args command_line(std::vector<std::string> words) {
    std::vector<const char*> argv{"tarnwick-gui"};
    for (const auto& w : words) argv.push_back(w.c_str());
    auto outcome = tarnwick_gui::read_command_line(static_cast<int>(argv.size()), argv.data());
    if (!std::holds_alternative<Args>(outcome)) ADD_FAILURE() << "not an Args";
    return std::get<Args>(outcome);
}

// With nothing saved and no stored key, every field comes from the command line except the tunnel
// host, which stays empty.
TEST(StartupComposition, NothingSavedTakesTheCommandLine) {
    Args args = command_line({"abat", "--remote", "ws://r/ws", "--protocol", "ws", "--quic-url", "quic://q:1",
                              "--tunnel-quic-url", "quic://t:2", "--tunnel-ibkr-host", "gw:4001", "--api-key",
                              "cli-key", "--depth", "7", "--ibkr-rows", "20", "--luld-enabled"});
    auto values = tarnwick_gui::compose_startup_values(args, SavedSettings{}, std::nullopt);
    EXPECT_EQ(values.settings.remote, "ws://r/ws");
    EXPECT_EQ(values.settings.protocol, "ws");
    EXPECT_EQ(values.settings.quic_url, "quic://q:1");
    EXPECT_EQ(values.settings.tunnel_quic_url, "quic://t:2");
    EXPECT_EQ(values.settings.tunnel_ibkr_host, "") << "the command line's tunnel host is not used";
    EXPECT_EQ(values.settings.api_key, "cli-key");
    EXPECT_EQ(values.startup_symbol, "abat");
    EXPECT_EQ(values.depth, 7u);
    EXPECT_EQ(values.ibkr_rows, 20);
    EXPECT_TRUE(values.luld_enabled);
}

TEST(StartupComposition, SavedValuesWinOverTheCommandLine) {
    Args args = command_line({"--remote", "ws://cli/ws", "--protocol", "ws", "--depth", "7", "--api-key", "cli-key",
                              "--tunnel-ibkr-host", "cli-gw:1"});
    SavedSettings saved;
    saved.remote = "wss://saved/ws";
    saved.protocol = "quic-tunnel";
    saved.quic_url = "quic://saved:4433";
    saved.tunnel_quic_url = "quic://saved-tunnel:4433";
    saved.tunnel_ibkr_host = "saved-gw:4001";
    saved.depth = 5;  // below the commands' floor of 10: used as is at start-up

    auto values = tarnwick_gui::compose_startup_values(args, saved, std::string("stored-key"));
    EXPECT_EQ(values.settings.remote, "wss://saved/ws");
    EXPECT_EQ(values.settings.protocol, "quic-tunnel");
    EXPECT_EQ(values.settings.quic_url, "quic://saved:4433");
    EXPECT_EQ(values.settings.tunnel_quic_url, "quic://saved-tunnel:4433");
    EXPECT_EQ(values.settings.tunnel_ibkr_host, "saved-gw:4001");
    EXPECT_EQ(values.settings.api_key, "stored-key") << "the secret store wins over the command line";
    EXPECT_EQ(values.depth, 5u);
}

// --replay sets the protocol to "replay" and fills replay_file even though "quic" is saved; the
// same saved record without --replay keeps "quic".
TEST(StartupComposition, ReplayOnTheCommandLineWinsOverTheSavedProtocol) {
    SavedSettings saved;
    saved.protocol = "quic";
    auto values =
        tarnwick_gui::compose_startup_values(command_line({"--replay", "/tmp/a.orlorec", "ABAT"}), saved, std::nullopt);
    EXPECT_EQ(values.settings.protocol, "replay");
    EXPECT_EQ(values.replay_file, "/tmp/a.orlorec");
    EXPECT_EQ(values.startup_symbol, "ABAT");

    auto plain = tarnwick_gui::compose_startup_values(command_line({"ABAT"}), saved, std::nullopt);
    EXPECT_EQ(plain.settings.protocol, "quic");
    EXPECT_FALSE(plain.replay_file);
}

// Only depth is saved, so every other value must equal the default Args or the built-in defaults:
// protocol "quic", no key, no symbol, 10 rows, LULD off.
TEST(StartupComposition, EachSavedFieldFallsBackOnItsOwn) {
    const Args args;  // defaults
    SavedSettings saved;
    saved.depth = 25;
    auto values = tarnwick_gui::compose_startup_values(args, saved, std::nullopt);
    EXPECT_EQ(values.depth, 25u);
    EXPECT_EQ(values.settings.remote, args.remote);
    EXPECT_EQ(values.settings.protocol, "quic");
    EXPECT_EQ(values.settings.quic_url, args.quic_url);
    EXPECT_EQ(values.settings.tunnel_quic_url, args.tunnel_quic_url);
    EXPECT_EQ(values.settings.tunnel_ibkr_host, "");
    EXPECT_FALSE(values.settings.api_key.has_value());
    EXPECT_FALSE(values.startup_symbol.has_value());
    EXPECT_EQ(values.ibkr_rows, 10);
    EXPECT_FALSE(values.luld_enabled);
}

TEST(StartupCommandLine, AnyParseErrorMeansAllDefaults) {
    // Valid options beside the bad one are dropped too, the symbol included.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"abat", "--depth", "30", "--bogus"}, {"--port", "70000", "msft"}, {"a", "b"}}) {
        // The cases are an unknown option, a port outside its range and a second positional word;
        // each must compare equal to default Args.
        EXPECT_EQ(command_line(words), Args{});
    }
}

// A command line that cannot be read still starts the program with the defaults, but says so in
// one WARN line that names what was wrong.
TEST(StartupCommandLine, ParseErrorIsAnnouncedByOneWarning) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> named;  // what the warning must name
    };
    const std::vector<Case> cases{
        {{"--bogus", "ABAT"}, {"--bogus"}},
        {{"abat", "--depth", "abc"}, {"--depth", "abc"}},
        {{"--port", "70000"}, {"--port", "70000"}},
        {{"abat", "msft"}, {"msft"}},
        {{"--depth"}, {"--depth"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front() + " ...");
        // A new Capture for each case means records() sees only that case's log lines.
        tarnwick::log::Capture capture;
        EXPECT_EQ(command_line(c.words), Args{});
        const auto records = capture.records();
        // Exactly one record per bad command line, at warn level, with target "tarnwick_gui". It
        // is a single line with the fixed prefix and suffix, it has no help hint, and it names
        // every offending word.
        ASSERT_EQ(records.size(), 1u);
        const auto& line = records.front();
        EXPECT_EQ(line.level, spdlog::level::warn);
        EXPECT_EQ(line.target, "tarnwick_gui");
        EXPECT_TRUE(line.message.starts_with("Ignoring the command line (")) << line.message;
        EXPECT_TRUE(line.message.ends_with("); starting with the default settings")) << line.message;
        EXPECT_EQ(line.message.find('\n'), std::string::npos) << "one line: " << line.message;
        EXPECT_EQ(line.message.find("--help for more"), std::string::npos) << line.message;
        for (const auto& word : c.named) EXPECT_NE(line.message.find(word), std::string::npos) << line.message;
    }
}

TEST(StartupCommandLine, ReadableCommandLineLogsNothing) {
    tarnwick::log::Capture capture;
    // A readable command line must leave the log empty.
    EXPECT_EQ(command_line({"abat", "--depth", "30", "--api-key", "k"}).depth, 30u);
    EXPECT_TRUE(capture.records().empty());
}

// The key of a mistyped key option ends up as an unexpected argument; the warning must not carry it.
TEST(StartupCommandLine, WarningNeverCarriesAKey) {
    // Three ways a key can slip through as a stray word: a misspelled option, an upper-case option
    // with =, and extra positional words after a valid --api-key.
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"abat", "--apikey", "s3cr3t-k3y"},
                                               {"abat", "--API_KEY=s3cr3t-k3y", "s3cr3t-k3y"},
                                               {"abat", "--api-key", "s3cr3t-k3y", "extra", "s3cr3t-k3y"}}) {
        tarnwick::log::Capture capture;
        EXPECT_EQ(command_line(words), Args{});
        ASSERT_EQ(capture.records().size(), 1u);
        const std::string message = capture.records().front().message;  // records() returns a copy
        EXPECT_EQ(message.find("s3cr3t-k3y"), std::string::npos) << message;
        // The offending word must still show up, replaced by "***", rather than be left out.
        EXPECT_NE(message.find("***"), std::string::npos) << "the masked word is still shown: " << message;
    }
}

// Each help and version flag, long or short, must end start-up through StartupExit with exit code
// 0 and text containing the expected fragment.
TEST(StartupCommandLine, HelpAndVersionEndStartUpWithTheirText) {
    struct Case {
        const char* flag;
        std::string must_contain;
    };
    for (const auto& c : {Case{"--help", "Level II market depth viewer"}, Case{"-h", "--depth DEPTH"},
                          Case{"--version", "0.9.79 (f0d45912)"}, Case{"-V", "0.9.79 (f0d45912)"}}) {
        SCOPED_TRACE(c.flag);
        const char* argv[] = {"tarnwick-gui", c.flag};
        auto outcome = tarnwick_gui::compose_startup(2, argv);
        ASSERT_TRUE(std::holds_alternative<StartupExit>(outcome));
        const auto& exit = std::get<StartupExit>(outcome);
        EXPECT_EQ(exit.exit_code, 0);
        EXPECT_NE(exit.text.find(c.must_contain), std::string::npos) << exit.text;
    }
}

// The whole start-up path with a private home and no session bus: the settings file and the
// command line meet, and the missing secret store costs nothing but the key.
TEST(StartupWithFiles, SavedDepthAndCommandLineMeet) {
    // The saved file holds only depth 25, so depth comes from the file while protocol and key come
    // from the command line. Remote takes the default, and the tunnel host stays empty because the
    // command line's value is never used.
    orlo_test::PrivateHome home;
    const fs::path file = home.config_home() / "tarnwick-gui" / "settings.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"depth": 25})";

    const char* argv[] = {"tarnwick-gui",       " abat ", "--protocol", "ws",
                          "--tunnel-ibkr-host", "gw:1",   "--api-key",  "cli-key"};
    auto outcome = tarnwick_gui::compose_startup(8, argv);
    ASSERT_TRUE(std::holds_alternative<StartupValues>(outcome));
    const auto& values = std::get<StartupValues>(outcome);
    EXPECT_EQ(values.depth, 25u);
    EXPECT_EQ(values.settings.protocol, "ws");
    EXPECT_EQ(values.settings.remote, Args{}.remote);
    EXPECT_EQ(values.settings.tunnel_ibkr_host, "");
    EXPECT_EQ(values.settings.api_key, "cli-key");
    EXPECT_EQ(values.startup_symbol, " abat ") << "normalised later, by the set-up step";
}

// A duplicate depth makes the file unreadable as a whole, so the command line's 12 is used rather
// than 25 or 26.
TEST(StartupWithFiles, UnreadableSettingsFileMeansCommandLineValues) {
    orlo_test::PrivateHome home;
    const fs::path file = home.config_home() / "tarnwick-gui" / "settings.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"depth": 25, "depth": 26})";

    const char* argv[] = {"tarnwick-gui", "--depth", "12"};
    auto outcome = tarnwick_gui::compose_startup(3, argv);
    ASSERT_TRUE(std::holds_alternative<StartupValues>(outcome));
    EXPECT_EQ(std::get<StartupValues>(outcome).depth, 12u);
}

}  // namespace
