// orlo-relay-sim: a local market-data relay serving a synthetic market, for demos, tests and
// benchmarks. Prints the URL of every transport it serves, one per line, then serves until
// interrupted.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <tarnwick/log.hpp>

#include "cert_store.hpp"
#include "quic_front.hpp"
#include "relay_options.hpp"
#include "ws_server.hpp"

namespace asio = boost::asio;

int main(int argc, char** argv) {
    CLI::App app{"Local market-data relay serving a synthetic market over WebSocket"};
    std::uint16_t ws_port = 8765;
    std::uint16_t quic_port = 4433;
    double rate = 300.0;
    std::uint64_t seed = 1;
    int levels = 0;
    std::string api_key;
    std::size_t quic_packet_size = 0;
    app.add_option("--ws-port", ws_port, "WebSocket port on 127.0.0.1 (0 = any free port)")->capture_default_str();
    app.add_option("--quic-port", quic_port, "QUIC port on 127.0.0.1 (0 = any free port)")->capture_default_str();
    app.add_option("--rate", rate, "Depth updates per second per connection (0 = as fast as the client reads)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--seed", seed, "Seed of the synthetic market; equal seeds give equal streams")
        ->capture_default_str();
    app.add_option("--levels", levels,
                   "Price levels per side, one position each (0 = 20..60 positions picked by the seed)")
        ->check(CLI::Range(0, relay_sim::max_levels))
        ->capture_default_str();
    // Loopback's MTU is 64 KB; a real path carries standard-size packets, which is the default so
    // that a client is measured as it would run against a relay across a network.
    app.add_option("--quic-packet-size", quic_packet_size,
                   "Largest QUIC packet sent to a client, up to 65527 bytes (0 = the standard size)")
        ->check(CLI::Range(std::size_t{0}, std::size_t{65527}))
        ->capture_default_str();
    // The environment variable keeps the key out of the process list, which every local user can read.
    app.add_option("--api-key", api_key, "Require this API key from clients (WebSocket: ?api_key=KEY)")
        ->envname("ORLO_RELAY_SIM_API_KEY");
    CLI11_PARSE(app, argc, argv);

    relay_sim::RelayOptions options;
    options.session.seed = seed;
    options.session.levels = levels;
    options.rate = rate;
    options.quic_max_udp_payload = quic_packet_size;
    if (app.count("--api-key") > 0) options.api_key = api_key;

    try {
        asio::io_context context(1);
        auto acceptor = relay_sim::ws_server::listen(context.get_executor(), ws_port);
        std::printf("ws://127.0.0.1:%u%.*s\n", static_cast<unsigned>(acceptor.local_endpoint().port()),
                    static_cast<int>(relay_sim::ws_server::path.size()), relay_sim::ws_server::path.data());
        std::fflush(stdout);

        const auto directory = relay_sim::cert_store::default_directory();
        if (!directory) throw std::runtime_error(directory.error().message);
        const auto certificate = relay_sim::cert_store::ensure(*directory);
        if (!certificate) throw std::runtime_error(certificate.error().detail());
        relay_sim::QuicFront quic(context.get_executor(), quic_port, *certificate, options);
        std::printf("quic://127.0.0.1:%u\n", static_cast<unsigned>(quic.local_endpoint().port()));
        // Clients verify the relay against this certificate when SSL_CERT_FILE names it.
        std::printf("SSL_CERT_FILE=%s\n", certificate->cert.c_str());
        std::fflush(stdout);

        asio::co_spawn(context, relay_sim::ws_server::serve(acceptor, options), asio::detached);
        asio::signal_set signals(context, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });
        context.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orlo-relay-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
