#include <tarnwick/ws/client.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/error.hpp>

#include <tarnwick/log.hpp>
#include <tarnwick/relay_wire/control.hpp>
#include <tarnwick/rt.hpp>
#include <tarnwick/ws/frame.hpp>

#include "relay_client/reconnect.hpp"
#include "ws/client_connection.hpp"
#include "ws/client_text.hpp"

namespace tarnwick::ws_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using boost::system::error_code;
using detail::Connection;
using rt::Clock;

constexpr std::string_view kLogTarget = "tarnwick::ws_client";
constexpr auto kReconnectDelay = std::chrono::seconds(5);
constexpr auto kReadIdleLimit = std::chrono::seconds(60);
// How long a close frame may wait for the relay's answer before the socket is simply closed;
// a shutdown must not hang on a relay that stopped reading.
constexpr auto kCloseGrace = std::chrono::seconds(1);

using Next = relay_client::AttemptEnd;

/// A connection operation run as a task of its own, so that the client can stop waiting for it
/// (shutdown, close grace) without cancelling a Beast operation half-way and reusing the stream.
struct PendingOp {
    rt::Notify done;
    bool finished = false;
    error_code result;
};

template <class Op>
asio::awaitable<void> run_op(std::shared_ptr<PendingOp> state, std::shared_ptr<Connection> conn, Op op) {
    try {
        state->result = co_await op(*conn);
    } catch (const boost::system::system_error& e) {
        state->result = e.code();
    }
    state->finished = true;
    state->done.notify_all();
}

/// Drops the connection and stops its helper tasks when an attempt ends, however it ends.
struct AttemptScope {
    std::shared_ptr<Connection> conn;
    std::vector<rt::Task> tasks;
    AttemptScope() = default;
    AttemptScope(const AttemptScope&) = delete;
    AttemptScope& operator=(const AttemptScope&) = delete;
    ~AttemptScope() {
        if (conn) conn->drop();
        for (auto& task : tasks) task.abort();
    }
};

/// Opens the connection unless the shutdown signal changes first, whatever the value (then nullopt).
asio::awaitable<std::optional<error_code>> open_unless_shutdown(AttemptScope& scope, rt::ShutdownReceiver& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<PendingOp>();
    scope.tasks.push_back(rt::Task::spawn(
        executor, run_op(state, scope.conn, [](Connection& c) -> asio::awaitable<error_code> { return c.open(); })));
    while (!state->finished && !shutdown.changed_or_closed()) co_await rt::wait_any(state->done, shutdown.readiness());
    if (shutdown.changed_or_closed()) co_return std::nullopt;
    co_return state->result;
}

/// Writes one frame as a task of its own and waits for it at most `grace`: a relay that stopped
/// reading must not hold up the client.
asio::awaitable<void> write_briefly(AttemptScope& scope, ws_frame::Opcode opcode, std::vector<std::uint8_t> payload,
                                    Clock::duration grace) {
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<PendingOp>();
    auto write = [opcode, payload = std::move(payload)](Connection& c) -> asio::awaitable<error_code> {
        return c.write(opcode, payload);
    };
    scope.tasks.push_back(rt::Task::spawn(executor, run_op(state, scope.conn, std::move(write))));
    const auto deadline = Clock::now() + grace;
    while (!state->finished && Clock::now() < deadline) co_await rt::wait_any_until(deadline, state->done);
}

/// Sends a close frame without payload and waits briefly for the relay's answer; the outcome
/// does not matter, the socket is dropped next. Messages still arriving are discarded.
asio::awaitable<void> close_briefly(AttemptScope& scope, rt::Receiver<detail::Batch>& batches) {
    const auto deadline = Clock::now() + kCloseGrace;
    co_await write_briefly(scope, ws_frame::Opcode::close, {}, kCloseGrace);
    while (Clock::now() < deadline) {
        if (auto batch = batches.try_receive()) {
            if (batch->error) co_return;  // the answer (or the end of the connection)
            continue;
        }
        if (batches.closed()) co_return;
        co_await rt::wait_any_until(deadline, batches.readiness());
    }
}

/// Reads batches of messages into a channel of capacity 1: while the client is busy with a
/// dispatch, at most one more batch waits here and the socket is not read further.
///
/// A quiet market arrives as a trickle of small writes, and each read of one would wake the
/// client and every pump behind it; the wake-ups, not the messages, are then the cost. After a
/// small read the next one therefore waits `detail::kTrickleDelay`, so that the writes of that
/// time are taken together; meanwhile the socket stays quiet unless more than a trickle arrives.
/// A busy relay fills reads and is never held back; the delay stays far below the ladder's
/// refresh period.
asio::awaitable<void> read_batches(std::shared_ptr<Connection> conn, rt::Sender<detail::Batch> out) {
    for (;;) {
        detail::Batch batch = conn->fresh_batch();
        co_await conn->read(batch);
        const bool last = static_cast<bool>(batch.error);
        const bool trickle = conn->small_read_is_trickle() && detail::is_trickle(batch);
        if (!co_await out.send(std::move(batch)) || last) co_return;
        if (trickle) {
            conn->set_wake_threshold(detail::kTrickleReadBytes + 1);
            co_await rt::sleep_for(detail::kTrickleDelay);
            conn->set_wake_threshold(1);
        }
    }
}

Result<std::shared_ptr<ssl::context>> make_tls_context() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // The platform's trust roots (OpenSSL also honours SSL_CERT_FILE / SSL_CERT_DIR here).
    context->set_default_verify_paths(ec);
    if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return Error{ec.message()};
    return context;
}

class Client {
public:
    Client(std::string symbol, std::string url, rt::ShutdownReceiver shutdown,
           std::shared_ptr<std::atomic<bool>> depth_active, FeedSenders senders, bool l1_mode, bool luld_enabled,
           std::shared_ptr<FeedHealth> health)
        : symbol_(std::move(symbol)),
          url_(std::move(url)),
          shown_url_(url_without_query(url_)),
          shutdown_(std::move(shutdown)),
          depth_active_(std::move(depth_active)),
          senders_(std::move(senders)),
          l1_mode_(l1_mode),
          luld_enabled_(luld_enabled),
          health_(health ? std::move(health) : std::make_shared<FeedHealth>()),
          log_(log::get(kLogTarget)) {}

    asio::awaitable<void> run() {
        const relay_client::ReconnectLoop loop{"WS", kReconnectDelay, log_};
        co_await relay_client::keep_reconnecting(loop, symbol_, shutdown_, *health_, [this] { return attempt(); });
    }

private:
    asio::awaitable<Next> attempt() {
        auto relay = parse_relay_url(url_);
        if (!relay) co_return connect_failed(relay.error().message);
        std::shared_ptr<ssl::context> tls;
        if (relay->tls) {
            auto context = make_tls_context();
            if (!context) co_return connect_failed(context.error().message);
            tls = std::move(*context);
        }

        AttemptScope scope;
        scope.conn = detail::make_connection(co_await asio::this_coro::executor, *relay, std::move(tls));
        const auto opened = co_await open_unless_shutdown(scope, shutdown_);
        if (!opened) {
            log_->info("L2 WS task: shutdown during connect for {}", symbol_);
            co_return Next::stop;
        }
        if (*opened) co_return connect_failed(opened->message());

        const error_code subscribed = co_await scope.conn->write_text(l2_types::subscribe_message(symbol_, l1_mode_));
        if (subscribed) {
            log_->warn("L2 WS subscribe send failed: {}", subscribed.message());
            feed_health::note_reconnecting(*health_, kReconnectDelay);
            if (co_await relay_client::shutdown_changed_within(shutdown_, kReconnectDelay)) co_return Next::stop;
            co_return Next::reconnect_at_once;
        }
        if (luld_enabled_) {
            const error_code luld_sent = co_await scope.conn->write_text(l2_types::luld_subscribe_message(symbol_));
            if (luld_sent) log_->warn("L2 WS LULD subscribe send failed: {}", luld_sent.message());
        }
        depth_active_->store(true);
        feed_health::note_live(*health_);
        log_->info("{} WS connected, subscribed to {}{}", l1_mode_ ? "L1" : "L2", symbol_,
                   luld_enabled_ ? " (with LULD)" : "");
        last_seq_ = 0;

        const Next next = co_await stream(scope);
        depth_active_->store(false);
        co_return next;
    }

    Next connect_failed(const std::string& error) {
        log_->warn("L2 WS connect failed ({}): {}", shown_url_, error);
        return Next::reconnect;
    }

    asio::awaitable<Next> stream(AttemptScope& scope) {
        auto [batches_tx, batches_rx] = rt::make_channel<detail::Batch>(1);
        scope.tasks.push_back(
            rt::Task::spawn(co_await asio::this_coro::executor, read_batches(scope.conn, std::move(batches_tx))));
        detail::Batch batch;
        std::int64_t batch_time_ns = 0;  // when the batch in hand arrived: the time of its messages
        std::size_t next_item = 0;
        bool have_batch = false;
        for (;;) {
            // Messages of the batch in hand are taken one per pass, after the shutdown check,
            // exactly as if each had been read on its own.
            const bool in_hand = have_batch && (next_item < batch.items.size() || batch.error);
            if (!in_hand) {
                // Fresh 60-second limit on every pass; expiring only starts the next pass.
                const auto deadline = Clock::now() + kReadIdleLimit;
                while (!shutdown_.ready() && !batches_rx.ready() && Clock::now() < deadline) {
                    co_await rt::wait_any_until(deadline, shutdown_.readiness(), batches_rx.readiness());
                }
            }

            if (shutdown_.ready()) {
                // A lowered signal means "go on"; a raised one, or one whose sender is gone, stops.
                if (shutdown_.stop_requested()) {
                    log_->info("L2 WS task: shutdown signal for {}, closing", symbol_);
                    co_await close_briefly(scope, batches_rx);
                    co_return Next::stop;
                }
                continue;
            }

            if (have_batch && next_item < batch.items.size()) {
                const detail::Inbound item = batch.items[next_item++];
                const auto payload = batch.payload(item);
                switch (item.opcode) {
                    case ws_frame::Opcode::binary: {
                        auto envelope = l2_types::decode_envelope(payload.data(), payload.size());
                        if (!envelope) {
                            log_->debug("Failed to decode msgpack L2 message: {}", envelope.error().message);
                            break;
                        }
                        feed_health::note_message(*health_, batch_time_ns);
                        feed_health::note_gap(*health_, l2_types::track_sequence(envelope->seq, last_seq_, kLogTarget));
                        // A message whose channel has room is delivered without a coroutine of its own.
                        bool delivered = true;
                        if (const auto done = l2_types::try_dispatch_l2_message(envelope->message, senders_)) {
                            delivered = *done;
                        } else {
                            const bool sent =
                                co_await l2_types::dispatch_l2_message(std::move(envelope->message), senders_);
                            delivered = sent;
                        }
                        if (!delivered) {
                            log_->debug("Receiver dropped, closing WS");
                            co_await close_briefly(scope, batches_rx);
                            co_return Next::stop;
                        }
                        break;
                    }
                    case ws_frame::Opcode::text:
                        co_await handle_text(
                            *scope.conn,
                            std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
                        break;
                    case ws_frame::Opcode::ping: {
                        const error_code ignored = co_await scope.conn->write(ws_frame::Opcode::pong, payload);
                        (void)ignored;
                        break;
                    }
                    case ws_frame::Opcode::close: {
                        // Echo the relay's close code, as the closing handshake asks.
                        std::vector<std::uint8_t> code(payload.begin(),
                                                       payload.begin() + std::min<std::size_t>(payload.size(), 2));
                        co_await write_briefly(scope, ws_frame::Opcode::close, std::move(code), kCloseGrace);
                        break;
                    }
                    default: break;
                }
                continue;
            }
            if (have_batch && batch.error) {
                if (batch.error != beast::websocket::error::closed)
                    log_->error("L2 WS error: {}", batch.error.message());
                co_return Next::reconnect;
            }

            if (!batches_rx.ready()) continue;
            auto received = batches_rx.try_receive();
            if (!received) co_return Next::reconnect;  // the reader is gone
            scope.conn->recycle(std::move(batch));
            batch = std::move(*received);
            batch_time_ns = coarse_now_ns();
            next_item = 0;
            have_batch = true;
        }
    }

    asio::awaitable<void> handle_text(Connection& conn, std::string_view text) {
        const auto kind = detail::classify_text(text);
        if (kind == detail::TextKind::ping) {
            co_await conn.write_text(l2_types::pong_message());  // outcome ignored
        } else if (kind == detail::TextKind::status) {
            log_->debug("L2 WS status message: {}", text);
        } else if (kind == detail::TextKind::unknown) {
            log_->debug("L2 WS unknown text message: {}", text);
        }
    }

    std::string symbol_;
    std::string url_;
    std::string shown_url_;
    rt::ShutdownReceiver shutdown_;
    std::shared_ptr<std::atomic<bool>> depth_active_;
    FeedSenders senders_;
    bool l1_mode_;
    bool luld_enabled_;
    std::shared_ptr<FeedHealth> health_;
    std::shared_ptr<spdlog::logger> log_;
    std::uint64_t last_seq_ = 0;
};

}  // namespace

asio::awaitable<void> subscribe(std::string symbol, std::string url, rt::ShutdownReceiver shutdown,
                                std::shared_ptr<std::atomic<bool>> depth_active, FeedSenders senders, bool l1_mode,
                                bool luld_enabled, std::shared_ptr<FeedHealth> health) {
    Client client(std::move(symbol), std::move(url), std::move(shutdown), std::move(depth_active), std::move(senders),
                  l1_mode, luld_enabled, std::move(health));
    co_await client.run();
}

}  // namespace tarnwick::ws_client
