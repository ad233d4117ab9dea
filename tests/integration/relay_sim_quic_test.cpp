// The relay simulator binary serving QUIC, spoken to by the program's QUIC relay client; and the
// binary on fixed ports, serving both transports at once.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <support/async.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/quic/client.hpp>
#include <tarnwick/rt.hpp>
#include <tarnwick/ws/client.hpp>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = tarnwick::rt;
using orlo_test::run_until_complete;
using namespace std::chrono_literals;

// Declared ahead because RelayProcess below needs the binary path before relay_binary is defined.
std::string relay_binary();

/// The relay simulator as a child process, with its certificate in a private cache directory.
struct RelayProcess {
    /// `ports`: the port options; any free ones by default.
    explicit RelayProcess(const std::string& api_key,
                          std::vector<std::string> ports = {"--ws-port", "0", "--quic-port", "0"}) {
        char pattern[] = "/tmp/relay-sim-quic-XXXXXX";
        // The directory serves as the child's HOME and XDG_CACHE_HOME, so its certificate goes
        // there; the destructor removes it.
        cache = ::mkdtemp(pattern);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output goes to the pipe's write end, and the read end is closed in
        // the child, so only the parent reads it.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string binary = relay_binary();
        std::vector<std::string> args{binary};
        args.insert(args.end(), ports.begin(), ports.end());
        // A fixed rate and seed are passed to the simulator on every run.
        args.insert(args.end(), {"--rate", "2000", "--seed", "9"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child gets only these variables, not this process's environment; the API key reaches
        // it through ORLO_RELAY_SIM_API_KEY.
        std::vector<std::string> env_text{"XDG_CACHE_HOME=" + cache.string(), "ORLO_RELAY_SIM_API_KEY=" + api_key,
                                          "NO_COLOR=1", "HOME=" + cache.string()};
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), env.data()) != 0)
            throw std::runtime_error("spawn " + binary);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
        char line[4096];
        // Startup lines are read until the SSL_CERT_FILE line; URL lines must come before it to be
        // kept. If the child exits early, fgets ends the loop and the fields stay empty, which the
        // tests check.
        while (std::fgets(line, sizeof line, out)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.rfind("ws://", 0) == 0) ws_url = text;
            if (text.rfind("quic://", 0) == 0) quic_url = text;
            if (text.rfind("SSL_CERT_FILE=", 0) == 0) {
                // 14 is the length of "SSL_CERT_FILE=", so the rest of the line is the certificate
                // path.
                cert = text.substr(14);
                break;
            }
        }
    }
    ~RelayProcess() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (out) std::fclose(out);
        fs::remove_all(cache);
    }
    pid_t pid = 0;
    FILE* out = nullptr;
    fs::path cache;
    std::string ws_url;
    std::string quic_url;
    std::string cert;
};

// Counts gathered by a client run, plus the result the QUIC client returned.
struct Collected {
    std::size_t depth = 0;
    std::size_t company = 0;
    tarnwick::Result<void> result = tarnwick::ok();
};

asio::awaitable<void> run_client(std::string url, std::optional<std::string> key, Collected& seen,
                                 std::size_t wanted_depth) {
    auto channels = tarnwick::make_feed_channels();
    auto [stop, shutdown] = rt::make_watch(false);
    std::atomic<bool> active{false};
    auto executor = co_await asio::this_coro::executor;
    // The reader coroutine gets its state as arguments rather than captures, so it refers to this
    // frame's locals, which stay alive because this function joins it before returning.
    auto reader = rt::Task::spawn(executor,
                                  [](tarnwick::FeedReceivers& rx, Collected& seen, std::size_t wanted,
                                     rt::ShutdownSender& stop) -> asio::awaitable<void> {
                                      // Company info is drained without waiting after each depth
                                      // update, so it is counted while depth updates keep coming.
                                      while (seen.depth < wanted) {
                                          auto update = co_await rx.depth.receive();
                                          // A closed depth channel ends the reader without sending
                                          // stop; the client has already finished by then.
                                          if (!update) co_return;
                                          ++seen.depth;
                                          while (auto info = rx.company_info.try_receive()) ++seen.company;
                                      }
                                      // Reaching the wanted count sends stop through the watch,
                                      // which makes connect_and_run return.
                                      stop.send(true);
                                  }(channels.receivers, seen, wanted_depth, stop));
    seen.result = co_await tarnwick::quic_client::connect_and_run("AAPL", url, key, shutdown, active, channels.senders,
                                                                  true, false);
    // Stop is sent again for the case where the client returned first, such as a refused key; the
    // reader is then aborted and joined so it never outlives seen or the channels.
    stop.send(true);
    reader.abort();
    co_await reader.join();
}

// The simulator binary is found under ORLO_BINARY_DIR in the build tree.
std::string relay_binary() { return std::string(ORLO_BINARY_DIR) + "/tools/relay-sim/orlo-relay-sim"; }

/// Depth updates from the WebSocket client until `wanted` have arrived.
asio::awaitable<void> run_ws_client(std::string url, Collected& seen, std::size_t wanted_depth) {
    auto channels = tarnwick::make_feed_channels();
    auto [stop, shutdown] = rt::make_watch(false);
    auto executor = co_await asio::this_coro::executor;
    // The WebSocket client runs as its own task while this coroutine counts depth updates from its
    // channel.
    auto client = rt::Task::spawn(
        executor, tarnwick::ws_client::subscribe("AAPL", url, shutdown, std::make_shared<std::atomic<bool>>(false),
                                                 channels.senders, false, false));
    while (seen.depth < wanted_depth) {
        auto update = co_await channels.receivers.depth.receive();
        if (!update) break;
        ++seen.depth;
    }
    // Stop ends the subscription, and the join waits for the client to finish before the channels
    // go out of scope.
    stop.send(true);
    co_await client.join();
}

/// A port that was free on loopback for both TCP and UDP a moment ago.
std::uint16_t free_port() {
    // Each try binds TCP to port 0 and then UDP to the same port; both sockets close at the end of
    // the try, which is why the port is only known to have been free. A failed UDP bind tries
    // again, up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        asio::io_context context;
        asio::ip::tcp::acceptor tcp(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const auto port = tcp.local_endpoint().port();
        boost::system::error_code ec;
        asio::ip::udp::socket udp(context);
        udp.open(asio::ip::udp::v4(), ec);
        if (!ec) udp.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (!ec) return port;
    }
    throw std::runtime_error("no free loopback port");
}

TEST(RelaySimQuic, AuthenticatedClientReceivesTheSnapshotAndADepthStreamAndAWrongKeyIsRefused) {
    RelayProcess relay("quic-key");
    ASSERT_FALSE(relay.quic_url.empty());
    ASSERT_FALSE(relay.cert.empty());
    ::setenv("SSL_CERT_FILE", relay.cert.c_str(), 1);

    asio::io_context context;
    Collected good;
    run_until_complete(context, run_client(relay.quic_url, std::string("quic-key"), good, 500), 60s);
    EXPECT_TRUE(good.result.has_value()) << good.result.error().message;
    EXPECT_GE(good.depth, 500u);
    // Exactly one company-info message is expected before the 500 depth updates have arrived.
    EXPECT_EQ(good.company, 1u);

    Collected refused;
    // With a wrong key the client must fail with an auth error before any depth update arrives.
    run_until_complete(context, run_client(relay.quic_url, std::string("nope"), refused, 1), 60s);
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_NE(refused.result.error().message.find("QUIC auth failed"), std::string::npos)
        << refused.result.error().message;
    EXPECT_EQ(refused.depth, 0u);
}

// The defaults are fixed ports (8765, 4433); fixed ports other than those keep the test clear of
// a relay that may already run on this machine.
TEST(RelaySimQuic, FixedPortsServeBothTransports) {
    const auto ws_port = free_port();
    auto quic_port = free_port();
    while (quic_port == ws_port) quic_port = free_port();
    RelayProcess relay("both-key", {"--ws-port", std::to_string(ws_port), "--quic-port", std::to_string(quic_port)});
    EXPECT_EQ(relay.ws_url, "ws://127.0.0.1:" + std::to_string(ws_port) + "/api/ws/l2");
    ASSERT_EQ(relay.quic_url, "quic://127.0.0.1:" + std::to_string(quic_port));
    ASSERT_FALSE(relay.cert.empty());
    ::setenv("SSL_CERT_FILE", relay.cert.c_str(), 1);

    asio::io_context context;
    Collected over_quic;
    run_until_complete(context, run_client(relay.quic_url, std::string("both-key"), over_quic, 50), 60s);
    EXPECT_TRUE(over_quic.result.has_value()) << over_quic.result.error().message;
    EXPECT_GE(over_quic.depth, 50u);

    Collected over_ws;
    // The WebSocket side takes the API key from the query string.
    run_until_complete(context, run_ws_client(relay.ws_url + "?api_key=both-key", over_ws, 50), 60s);
    EXPECT_GE(over_ws.depth, 50u);
}

}  // namespace
