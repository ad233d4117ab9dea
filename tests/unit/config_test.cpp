/*
 * Tests `tarnwick::config::parse`, which turns an argv array into either an `Args` record or a
 * `ParseError` carrying a kind (error, help or version), an exit code and a text. A helper builds
 * argv from plain words, with a program name in front. The tests pin the default record, check
 * each option on its own and in combination, check that every rejected input is an error of kind
 * error with a nonzero exit, and check the help and version answers. A final test checks that one
 * parse leaves nothing behind for the next.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarnwick/config.hpp>

namespace {

using tarnwick::Args;
using tarnwick::config::ParseError;
using tarnwick::config::ParseErrorKind;

// The `c_str` pointers point into `words` and `program`, the helper's own by-value parameters, so
// they stay valid for the whole call to `parse`.
tarnwick::config::ParseOutcome parse(std::vector<std::string> words, std::string program = "tarnwick-gui") {
    std::vector<const char*> argv{program.c_str()};
    for (const auto& w : words) argv.push_back(w.c_str());
    return tarnwick::config::parse(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, NoArgumentsGiveTheDefaultRecord) {
    auto outcome = parse({});
    ASSERT_TRUE(std::holds_alternative<Args>(outcome));
    const auto& args = std::get<Args>(outcome);
    // Comparing with `Args{}` ties the parsed defaults to the type's defaults; the field checks
    // below also pin their values, so a change to `Args{}` itself shows up.
    EXPECT_EQ(args, Args{});
    EXPECT_FALSE(args.symbol);
    EXPECT_FALSE(args.host);
    EXPECT_FALSE(args.port);
    EXPECT_EQ(args.client_id, 1100);
    EXPECT_EQ(args.ibkr_rows, 10);
    EXPECT_EQ(args.depth, 10u);
    EXPECT_FALSE(args.luld_enabled);
    EXPECT_FALSE(args.chart);
    EXPECT_EQ(args.remote, "wss://relay.kestavine.com/api/ws/l2");
    EXPECT_FALSE(args.api_key);
    EXPECT_FALSE(args.direct);
    EXPECT_EQ(args.quic_url, "quic://relay.kestavine.com:4433");
    EXPECT_EQ(args.protocol, "quic");
    // Unless it is given on its own, the tunnel URL defaults to the same text as the QUIC URL.
    EXPECT_EQ(args.tunnel_quic_url, args.quic_url);
    EXPECT_FALSE(args.tunnel_ibkr_host);
    EXPECT_EQ(args.log_level, "info");
    EXPECT_EQ(args.log_file, "/tmp/tarnwick-tui.log");
}

TEST(CommandLine, EachOptionSetsItsField) {
    struct Case {
        std::vector<std::string> words;
        std::function<void(Args&)> expect;
    };
    // Each case applies its expected changes to a default `Args`, and the whole record is
    // compared, so each case also proves that no other field moved.
    const std::vector<Case> cases = {
        {{"abat"}, [](Args& a) { a.symbol = "abat"; }},
        {{" abat "}, [](Args& a) { a.symbol = " abat "; }},
        {{"--host", "10.0.0.5"}, [](Args& a) { a.host = "10.0.0.5"; }},
        {{"--port", "7497"}, [](Args& a) { a.port = 7497; }},
        {{"--port", "0"}, [](Args& a) { a.port = 0; }},
        {{"--port=65535"}, [](Args& a) { a.port = 65535; }},
        {{"--client-id", "-3"}, [](Args& a) { a.client_id = -3; }},
        {{"--client-id", "2147483647"}, [](Args& a) { a.client_id = 2147483647; }},
        {{"--ibkr-rows", "20"}, [](Args& a) { a.ibkr_rows = 20; }},
        {{"--depth", "18446744073709551615"}, [](Args& a) { a.depth = 18446744073709551615u; }},
        {{"--depth", "010"}, [](Args& a) { a.depth = 10; }},  // decimal, not octal
        {{"--luld-enabled"}, [](Args& a) { a.luld_enabled = true; }},
        {{"--luld-enabled", "--luld-enabled"}, [](Args& a) { a.luld_enabled = true; }},
        {{"--chart"}, [](Args& a) { a.chart = true; }},
        {{"--remote", "ws://127.0.0.1:9/x"}, [](Args& a) { a.remote = "ws://127.0.0.1:9/x"; }},
        {{"--api-key", "k-1"}, [](Args& a) { a.api_key = "k-1"; }},
        {{"--direct"}, [](Args& a) { a.direct = true; }},
        {{"--quic-url", "quic://h:1"}, [](Args& a) { a.quic_url = "quic://h:1"; }},
        {{"--protocol", "tcp"}, [](Args& a) { a.protocol = "tcp"; }},  // not restricted
        {{"--tunnel-quic-url", "quic://t:2"}, [](Args& a) { a.tunnel_quic_url = "quic://t:2"; }},
        {{"--tunnel-ibkr-host", "gw:4001"}, [](Args& a) { a.tunnel_ibkr_host = "gw:4001"; }},
        {{"--log-level", "debug"}, [](Args& a) { a.log_level = "debug"; }},
        {{"--log-file", "/tmp/x.log"}, [](Args& a) { a.log_file = "/tmp/x.log"; }},
        {{"--replay", "/tmp/a.orlorec"}, [](Args& a) { a.replay = "/tmp/a.orlorec"; }},
        {{"--depth", "25", "msft", "--luld-enabled", "--ibkr-rows=5"},
         [](Args& a) {
             a.depth = 25;
             a.symbol = "msft";
             a.luld_enabled = true;
             a.ibkr_rows = 5;
         }},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        auto outcome = parse(c.words);
        // The streamed error text is evaluated only when the assertion fails, that is, exactly
        // when the outcome holds a `ParseError`.
        ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << std::get<ParseError>(outcome).text;
        Args expected;
        c.expect(expected);
        EXPECT_EQ(std::get<Args>(outcome), expected);
    }
}

TEST(CommandLine, BadInputIsAnErrorOfKindError) {
    // The bad inputs cover out-of-range, negative, hex, fractional, non-numeric, empty and
    // overflowing numbers, unknown long and short flags, a second symbol, a missing value, a
    // repeated value option, and a value given to a flag.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"},
        {"--port", "-1"},
        {"--port", "0x10"},
        {"--depth", "-1"},
        {"--depth", "1.5"},
        {"--depth", "ten"},
        {"--depth", ""},
        {"--depth", "18446744073709551616"},
        {"--client-id", "2147483648"},
        {"--ibkr-rows", "5x"},
        {"--bogus"},
        {"-x"},
        {"abat", "msft"},
        {"--depth"},
        {"--depth", "5", "--depth", "6"},
        {"--luld-enabled=false"},
        {"--chart=1"},
    };
    for (const auto& words : cases) {
        std::string joined;
        for (const auto& w : words) joined += w + " ";
        SCOPED_TRACE(joined);
        auto outcome = parse(words);
        ASSERT_TRUE(std::holds_alternative<ParseError>(outcome));
        const auto& error = std::get<ParseError>(outcome);
        EXPECT_EQ(error.kind, ParseErrorKind::error);
        EXPECT_NE(error.exit_code, 0);
        EXPECT_FALSE(error.text.empty());
        // Errors are printed to standard error, unlike help.
        EXPECT_TRUE(error.prints_to_stderr());
    }
}

TEST(CommandLine, HelpListsEveryOptionWithItsValueNameAndText) {
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        // The program is given as a full path, so the checks below can see that help names it by
        // its file name only.
        auto outcome = parse({flag}, "/usr/local/bin/tarnwick-gui");
        ASSERT_TRUE(std::holds_alternative<ParseError>(outcome));
        const auto& help = std::get<ParseError>(outcome);
        EXPECT_EQ(help.kind, ParseErrorKind::help);
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_FALSE(help.prints_to_stderr());
        const std::string& text = help.text;
        EXPECT_NE(text.find("Level II market depth viewer"), std::string::npos);
        EXPECT_NE(text.find("tarnwick-gui"), std::string::npos) << "program named by argv[0]'s file name";
        EXPECT_EQ(text.find("/usr/local/bin"), std::string::npos);
        // Each option's usage form, with its value name, followed by its description. Each piece
        // is searched for on its own, so the test does not fix the layout between them.
        const char* expected[] = {
            "SYMBOL",
            "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted",
            "--host HOST",
            "IBKR host (only needed for direct/quic-tunnel modes)",
            "--port PORT",
            "IBKR port (only needed for direct/quic-tunnel modes)",
            "--client-id CLIENT_ID",
            "IBKR client ID",
            "--ibkr-rows IBKR_ROWS",
            "Number of depth rows to request from IBKR",
            "--depth DEPTH",
            "Initial display depth (runtime-adjustable with +/- keys)",
            "--luld-enabled",
            "Enable LULD price band display on startup",
            "--chart",
            "Enable price chart on startup",
            "--remote REMOTE",
            "Remote WebSocket URL for L2 relay",
            "--api-key API_KEY",
            "API key for kestavine-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
            "?api_key=<key>",
            "--direct",
            "Connect directly to IBKR TWS/Gateway instead of via the kestavine-api relay. Use this when the relay "
            "is unavailable",
            "--quic-url QUIC_URL",
            "QUIC URL for L2 relay (quic://host:port)",
            "--protocol PROTOCOL",
            R"(Transport protocol: "ws" (WebSocket), "quic", "quic-tunnel", or "direct" (IBKR))",
            "--tunnel-quic-url TUNNEL_QUIC_URL",
            "QUIC URL for tunnel transport (quic://host:port) — used only with --protocol quic-tunnel",
            "--tunnel-ibkr-host TUNNEL_IBKR_HOST",
            "Backend IBKR host for tunnel (e.g. ibkr-gateway:4001) — required for --protocol quic-tunnel",
            "--log-level LOG_LEVEL",
            "Log level (trace, debug, info, warn, error)",
            "--log-file LOG_FILE",
            "Log file path",
            "-V,--version",
        };
        for (const char* piece : expected) EXPECT_NE(text.find(piece), std::string::npos) << piece;
    }
}

TEST(CommandLine, VersionRequestCarriesTheCommandLineVersion) {
    for (const char* flag : {"-V", "--version"}) {
        SCOPED_TRACE(flag);
        // A version request that comes after other valid options still ends the parse as a version
        // answer.
        auto outcome = parse({"--depth", "5", flag});
        ASSERT_TRUE(std::holds_alternative<ParseError>(outcome));
        const auto& version = std::get<ParseError>(outcome);
        EXPECT_EQ(version.kind, ParseErrorKind::version);
        EXPECT_EQ(version.exit_code, 0);
        // The exact text, including the trailing newline.
        EXPECT_EQ(version.text, "tarnwick 0.9.79 (f0d45912)\n");
    }
}

// The second parse gets the default depth back, so parsing keeps no state between calls.
TEST(CommandLine, ParsingTwiceGivesIndependentRecords) {
    auto first = parse({"--depth", "3"});
    auto second = parse({});
    ASSERT_TRUE(std::holds_alternative<Args>(first));
    ASSERT_TRUE(std::holds_alternative<Args>(second));
    EXPECT_EQ(std::get<Args>(first).depth, 3u);
    EXPECT_EQ(std::get<Args>(second).depth, 10u);
}

}  // namespace
