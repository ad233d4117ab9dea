// Throughput of the QUIC relay path over loopback: the relay peer pushes depth envelopes as
// datagrams or as one-message streams; the client decodes and dispatches them onto the depth
// channel, which the benchmark drains. Relay and client share the benchmark thread's io_context,
// so the figures include both ends' work. Plus raw stream throughput of the QUIC connection.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <peers/quic_envelopes.hpp>
#include <peers/quic_relay.hpp>
#include <support/async.hpp>
#include <support/test_ca.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/quic/client.hpp>
#include <tarnwick/quic/connection.hpp>
#include <tarnwick/quic/server.hpp>
#include <tarnwick/rt.hpp>

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using namespace std::chrono_literals;

// Owns one relay and one subscribed client on a single io_context. Nothing moves unless this
// thread runs ctx, so every wait below is a loop of run_one_for.
struct RelaySession {
    // Blocks with no time limit until the relay counts at least one subscription.
    RelaySession() {
        orlo_test::trust_test_ca();
        orlo_peers::QuicRelayOptions options;
        options.cert = orlo_test::test_ca().localhost.cert;
        options.key = orlo_test::test_ca().localhost.key;
        relay = std::make_unique<orlo_peers::QuicRelay>(ctx.get_executor(), options);
        auto channels = tarnwick::make_feed_channels();
        rx = std::move(channels.receivers);
        // The shutdown flag starts false. The sender is kept so that the destructor can raise it.
        auto [tx, watch] = rt::make_watch(false);
        shutdown = std::move(tx);
        // The client runs on the same executor as the relay, so it only makes progress while ctx
        // is being run.
        task = rt::Task::spawn(ctx.get_executor(),
                               tarnwick::quic_client::subscribe("BENCH", relay->url(), std::string("bench-key"),
                                                                std::move(watch), std::make_shared<std::atomic<bool>>(),
                                                                std::move(channels.senders), false, false));
        while (relay->subscriptions() == 0) ctx.run_one_for(100ms);
    }
    // Raising the flag alone does not stop the client. The loop must keep running until the task
    // observes the flag and finishes.
    ~RelaySession() {
        shutdown.send(true);
        while (!task.finished()) ctx.run_one_for(100ms);
    }

    /// Runs the loop until `expected` depth updates arrived or nothing came for a second.
    std::size_t drain(std::size_t expected) {
        std::size_t got = 0;
        // The idle clock restarts at each delivery, so the one-second limit counts from the last
        // arrival. For example, if 990 of 1000 arrive, the call returns 990 one second after the
        // 990th.
        auto idle_since = std::chrono::steady_clock::now();
        while (got < expected && std::chrono::steady_clock::now() - idle_since < 1s) {
            // Runs at most one handler, waiting at most 10 ms, and then takes every depth update
            // already queued.
            ctx.run_one_for(10ms);
            while (rx.depth.try_receive()) {
                ++got;
                idle_since = std::chrono::steady_clock::now();
            }
        }
        return got;
    }

    // Members are destroyed in reverse order, so ctx is destroyed last and outlives the task and
    // the relay that use its executor.
    asio::io_context ctx;
    std::unique_ptr<orlo_peers::QuicRelay> relay;
    tarnwick::FeedReceivers rx;
    rt::ShutdownSender shutdown;
    rt::Task task;
};

// Payload i alternates "bid" (even) and "ask" (odd), with the price cycling in 50 steps of 0.01.
// For example, i = 3 gives "ask", 187.03, 103 and 3.
std::vector<std::string> depth_payloads(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        // seq 0 keeps the gap check quiet across iterations that resend the same batch.
        out.push_back(orlo_peers::envelopes::depth(0, i % 2 ? "ask" : "bid", 187.0 + 0.01 * static_cast<double>(i % 50),
                                                   100 + static_cast<std::int64_t>(i),
                                                   static_cast<std::int32_t>(i % 10), 1, "NSDQ"));
    }
    return out;
}

// Each iteration fires the whole batch as datagrams and then drains. Datagrams that never arrive
// within the idle second are counted as lost, not resent.
void BM_QuicDatagramEnvelopes(benchmark::State& state) {
    RelaySession session;
    const auto payloads = depth_payloads(static_cast<std::size_t>(state.range(0)));
    std::size_t received = 0, lost = 0;
    for (auto _ : state) {
        for (const auto& p : payloads) session.relay->send_datagram(p);
        const auto got = session.drain(payloads.size());
        received += got;
        lost += payloads.size() - got;
    }
    // Only delivered updates count as items, so losses lower the reported rate.
    state.SetItemsProcessed(static_cast<std::int64_t>(received));
    state.counters["lost"] = static_cast<double>(lost);
}
// One iteration is a batch of 1000 updates. Real time is used because the work is spread across
// loop waits, not measured as this thread's CPU time.
BENCHMARK(BM_QuicDatagramEnvelopes)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stream messages are not dropped, but send_stream_message returns false when the relay may not
// open another stream.
void BM_QuicStreamEnvelopes(benchmark::State& state) {
    RelaySession session;
    const auto payloads = depth_payloads(static_cast<std::size_t>(state.range(0)));
    std::size_t received = 0;
    for (auto _ : state) {
        std::size_t got = 0;
        for (const auto& p : payloads) {
            // The client allows 100 open streams from the relay: wait for credit when it runs out.
            while (!session.relay->send_stream_message(p)) {
                // While waiting for stream credit, the loop is run and deliveries are counted at
                // once, so they are not left for drain and counted twice.
                session.ctx.run_one_for(10ms);
                while (session.rx.depth.try_receive()) ++got;
            }
        }
        // Only the remainder is awaited. For example, if 300 of 1000 were taken while waiting for
        // credit, this is drain(700).
        got += session.drain(payloads.size() - got);
        received += got;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(received));
}
BENCHMARK(BM_QuicStreamEnvelopes)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Server and client share one io_context in this process. The handshake happens once, outside the
// timed loop, and each iteration moves the whole block over one new server-opened unidirectional
// stream.
void BM_QuicStreamBytes(benchmark::State& state) {
    orlo_test::trust_test_ca();
    asio::io_context ctx;
    std::vector<tarnwick::quic::ConnectionId> connections;
    tarnwick::quic::ServerHandlers handlers;
    // The handler captures connections by reference. The vector is declared before the server, so
    // it outlives the server.
    handlers.on_connection = [&](tarnwick::quic::ConnectionId id) { connections.push_back(id); };
    tarnwick::quic::Server server(ctx.get_executor(),
                                  {orlo_test::test_ca().localhost.cert, orlo_test::test_ca().localhost.key, "bench"},
                                  std::move(handlers));
    // The argument sets the block size: 8 << 20 is 8 MiB.
    const std::string block(static_cast<std::size_t>(state.range(0)), 'q');
    tarnwick::quic::Connection conn;
    orlo_test::run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        // (No braced initialiser inside a co_await expression: GCC 12 miscompiles it.)
        tarnwick::quic::ClientOptions options;
        options.server_name = "localhost";
        options.alpn = "bench";
        auto executor = co_await asio::this_coro::executor;
        auto started = tarnwick::quic::Connection::start(executor, server.local_endpoint(), options);
        // On failure conn stays empty, which the check after the setup coroutine turns into a
        // skipped benchmark.
        if (!started || !(co_await started->handshake())) co_return;
        conn = std::move(*started);
        while (connections.empty()) co_await rt::sleep_for(1ms);
    }());
    if (!conn || connections.empty()) {
        state.SkipWithError("no connection");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        orlo_test::run_until_complete(ctx, [&]() -> asio::awaitable<void> {
            auto id = server.open_uni_stream(connections.front());
            // If no stream can be opened, the iteration ends with no bytes, yet its time still
            // counts.
            if (!id) co_return;
            server.write_stream(connections.front(), *id, block, true);
            auto stream = co_await conn.accept_uni_stream();
            if (!stream) co_return;
            // With a 64 KiB buffer, an 8 MiB block takes at least 128 reads.
            std::vector<std::uint8_t> buf(64 * 1024);
            for (;;) {
                auto n = co_await stream->read_some(buf);
                // The loop ends on an error or a zero-byte read, so an iteration ends only when
                // the stream is finished or fails.
                if (!n || *n == 0) break;
                bytes += *n;
            }
        }());
    }
    // The byte total covers every iteration, and the framework divides it by the total time.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_QuicStreamBytes)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
