// Envelopes per second through the WebSocket relay client: a loopback relay (Beast, its own
// thread) writes pre-encoded depth envelopes as fast as the client takes them; the client
// decodes and dispatches them into the depth channel, which a consumer on the client's thread
// drains. Each iteration is one connection: connect, subscribe, N envelopes, shutdown.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <tarnwick/l2_types.hpp>
#include <tarnwick/relay_wire/writer.hpp>
#include <tarnwick/rt.hpp>
#include <tarnwick/ws/client.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace rt = tarnwick::rt;
using tcp = asio::ip::tcp;

// Every field is derived from seq; seq 23 gives 3, 1, "bid", 187.28 (187.25 + 3 × 0.01), 123 (100
// + 23) and "NSDQ", and even seqs give "ask".
std::string depth_envelope(std::uint64_t seq) {
    tarnwick::relay_wire::Writer out;
    return std::string(tarnwick::relay_wire::depth(
        out, seq, "AAPL",
        {static_cast<std::int64_t>(seq % 20), 1, seq % 2 ? "bid" : "ask", 187.25 + static_cast<double>(seq % 20) * 0.01,
         static_cast<std::int64_t>(100 + seq % 900), "NSDQ"}));
}

/// Serves one connection: reads the subscribe frame, writes every envelope, waits for the close.
class LoopbackRelay {
public:
    // Port 0 lets the OS pick a free loopback port, which is read back for the client's URL. The
    // thread holds `envelopes` by reference, so the vector must outlive the relay.
    explicit LoopbackRelay(const std::vector<std::string>& envelopes) : acceptor_(io_) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // Uses blocking calls on its own thread; a failed accept or handshake ends the thread
        // quietly, and the client then sees a failed connection.
        thread_ = std::thread([this, &envelopes] {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept(ec);
            if (ec) return;
            beast::flat_buffer buffer;
            // The client's first message is read and ignored; if this read fails, ec stays set and
            // the write loop returns before writing anything.
            ws.read(buffer, ec);
            ws.binary(true);
            for (const auto& envelope : envelopes) {
                // ec is checked before each write, so the first failed write stops the stream.
                if (ec) return;
                ws.write(asio::buffer(envelope), ec);
            }
            // Keeps reading until the client closes the connection or any error occurs, so the
            // thread ends with the connection.
            while (!ec) {
                buffer.clear();
                ws.read(buffer, ec);
            }
        });
    }
    // The join waits for the served connection to end, so a relay outlives one whole client
    // session.
    ~LoopbackRelay() { thread_.join(); }
    std::uint16_t port() const { return port_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Spawns the client task, drains its depth channel until `expected` items arrive or the channel
// ends, then flips the watch the client was given and waits for the task. `received` belongs to
// the caller, which keeps it alive until run() returns.
asio::awaitable<void> stream_once(std::string url, std::size_t expected, std::size_t& received) {
    auto executor = co_await asio::this_coro::executor;
    auto watch = rt::make_watch(false);
    auto channels = tarnwick::make_feed_channels();
    auto active = std::make_shared<std::atomic<bool>>(false);
    auto task = rt::Task::spawn(executor, tarnwick::ws_client::subscribe("AAPL", std::move(url), watch.second, active,
                                                                         std::move(channels.senders), false, false));
    while (received < expected) {
        auto item = co_await channels.receivers.depth.receive();
        // An empty item ends the drain early and leaves `received` short, which the benchmark
        // reports as an error.
        if (!item) break;
        benchmark::DoNotOptimize(item->price);
        ++received;
    }
    watch.first.send(true);
    co_await task.join();
}

void BM_WsClientDepthEnvelopes(benchmark::State& state) {
    // The envelope count comes from the benchmark argument, 20000 or 200000.
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> envelopes;
    std::size_t bytes = 0;
    // Envelopes are encoded once, before timing, with seq starting at 1.
    for (std::size_t i = 1; i <= count; ++i) {
        envelopes.push_back(depth_envelope(i));
        bytes += envelopes.back().size();
    }
    for (auto _ : state) {
        // A new relay and io_context each iteration, so connecting and the handshake are part of
        // every measured iteration.
        LoopbackRelay relay(envelopes);
        asio::io_context context;
        std::size_t received = 0;
        asio::co_spawn(
            context, stream_once("ws://127.0.0.1:" + std::to_string(relay.port()) + "/?api_key=bench", count, received),
            asio::detached);
        // Returns once the coroutine has finished and no other work is left on the context.
        context.run();
        if (received != count) state.SkipWithError("not every envelope arrived");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// Real time, because the work is split across two threads and the main thread's CPU time alone
// would not cover the relay's.
BENCHMARK(BM_WsClientDepthEnvelopes)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
