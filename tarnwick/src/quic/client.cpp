#include <tarnwick/quic/client.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <tarnwick/log.hpp>
#include <tarnwick/quic/reorder.hpp>
#include <tarnwick/quic/url.hpp>
#include <tarnwick/rt/notify.hpp>
#include <tarnwick/rt/task.hpp>
#include <tarnwick/utf8.hpp>

#include "relay_client/reconnect.hpp"

namespace tarnwick::quic_client {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

constexpr std::string_view kTarget = "tarnwick::quic_client";
constexpr std::chrono::seconds kReconnectDelay = 3s;

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get(kTarget);
    return instance;
}

/// A reply line's UTF-8 fault, worded like the standard library's conversion error.
std::string utf8_error(const Utf8Fault& fault) {
    if (fault.length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.valid_up_to);
}

/// read_line, optionally giving up as soon as the shutdown signal changes, whatever the value
/// (nothing then).
asio::awaitable<std::optional<Result<std::string>>> read_line_watching(quic::Stream& stream,
                                                                       rt::ShutdownReceiver* shutdown) {
    std::string line;
    line.reserve(256);
    for (;;) {
        if (shutdown && shutdown->changed_or_closed()) co_return std::nullopt;
        std::uint8_t byte = 0;
        auto got = stream.try_read_some(std::span(&byte, 1));
        if (!got) {
            if (shutdown)
                co_await rt::wait_any(stream.readiness(), shutdown->readiness());
            else
                co_await rt::wait_any(stream.readiness());
            continue;
        }
        if (!*got) co_return Result<std::string>(Error{"read_line failed: " + got->error().message});
        if (**got == 0) co_return Result<std::string>(Error{"read_line failed: stream finished early (0 bytes read)"});
        if (byte == '\n') {
            if (auto fault = find_utf8_fault(line)) co_return Result<std::string>(Error{utf8_error(*fault)});
            co_return Result<std::string>(std::move(line));
        }
        line.push_back(static_cast<char>(byte));
        if (line.size() > kMaxLine) co_return Result<std::string>(Error{"Response too large"});
    }
}

asio::awaitable<Result<void>> write_line(quic::Stream& stream, std::string text) {
    text.push_back('\n');
    co_return co_await stream.write_all(text);
}

/// Messages that have arrived on either carrier and wait to be handled, lowest seq first. Small:
/// at the rates a relay sends, the client normally holds one or two; the bound only matters
/// against a relay that floods. Datagrams take places up to this count; once it is reached the
/// step is full for them and hands on its lowest without waiting for a gap.
constexpr std::size_t kReorderCapacity = 256;
/// A connection's last streams, granted to the relay in one go: renewal starts while the relay
/// still has these to use, and at the highest trade rates (about 50,000 stream messages a second)
/// that is time for the replacement's handshake, authentication and subscription, so that the
/// feed does not pause at a move.
constexpr std::uint64_t kFinalGrant = quic::kPeerUniStreamsAtOnce;
/// Places beyond kReorderCapacity that only stream messages take. One receive of standard-size
/// packets brings far more datagrams than the step holds, and a stream message that is complete
/// while they fill it is often older than all of them: with room of its own it still goes first
/// instead of being handled after newer datagrams (two gap lines, and an older depth update
/// applied over newer ones). A connection lets the relay have only so many streams open at a
/// time (more once the final grant is made), each holding one message, so with as many places no
/// complete stream message ever waits for datagrams to make room.
constexpr std::size_t kStreamRoom = quic::kPeerUniStreamsAtOnce + kFinalGrant;
/// How long a message behind a gap waits for the missing ones: a relay's flight of datagrams and
/// stream data can reach the socket in several reads, a fraction of a millisecond apart on
/// loopback (see the test with the relay on its own thread). Lost datagrams cost this once.
constexpr auto kReorderHold = 3ms;
/// Each message waits in the reorder step as the decoder gave it, built in its slot.
using Arrivals = quic::ReorderQueue<Result<L2Envelope>>;

/// Decodes one payload into the reorder step; an undecodable one is logged and dropped.
void take_payload(const std::uint8_t* data, std::size_t size, std::string_view what, Arrivals& arrivals) {
    arrivals.emplace([&] { return l2_types::decode_envelope(data, size); },
                     [&](const Result<L2Envelope>& envelope) -> std::optional<std::uint64_t> {
                         if (!envelope) {
                             logger()->debug("Failed to decode QUIC {}: {}", what, envelope.error().message);
                             return std::nullopt;
                         }
                         return envelope->seq;
                     });
}

/// A relay stream taken from the connection whose message may not be complete yet.
struct PendingStream {
    quic::Stream stream;
    /// Bytes already read off the stream. Only the oldest pending stream is read ahead (when the
    /// client would otherwise wait), so that partial messages never hold the connection's whole
    /// flow-control window; the others are only looked at.
    std::vector<std::uint8_t> head;
};

enum class StreamCheck { incomplete, complete, oversized, broken };

/// What a pending stream holds, without reading it. `length` is the announced length once known.
StreamCheck check_stream(const PendingStream& pending, std::uint32_t& length) {
    const auto rest = pending.stream.peek();
    const std::size_t total = pending.head.size() + rest.size();
    auto byte = [&](std::size_t i) -> std::uint32_t {
        return i < pending.head.size() ? pending.head[i] : rest[i - pending.head.size()];
    };
    if (total < 4) return pending.stream.at_end() ? StreamCheck::broken : StreamCheck::incomplete;
    length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (length > kMaxStreamPayload) return StreamCheck::oversized;
    if (total >= std::size_t{4} + length) return StreamCheck::complete;
    return pending.stream.at_end() ? StreamCheck::broken : StreamCheck::incomplete;
}

/// The complete message of a pending stream (checked by `check_stream`), read off the stream into
/// `payload` (a buffer kept from one message to the next).
void take_message(PendingStream& pending, std::uint32_t length, std::vector<std::uint8_t>& payload) {
    payload.assign(length, 0);
    std::size_t done = 0;
    if (pending.head.size() > 4) {
        done = std::min<std::size_t>(pending.head.size() - 4, length);
        std::copy_n(pending.head.begin() + 4, done, payload.begin());
    }
    // Prefix bytes still on the stream come first.
    std::size_t skip = pending.head.size() < 4 ? 4 - pending.head.size() : 0;
    std::array<std::uint8_t, 4> prefix{};
    while (skip > 0) {
        auto got = pending.stream.try_read_some(std::span(prefix.data(), skip));
        if (!got || !*got || **got == 0) return;  // cannot happen: the bytes are buffered
        skip -= **got;
    }
    while (done < length) {
        auto got = pending.stream.try_read_some(std::span(payload).subspan(done));
        if (!got || !*got || **got == 0) break;
        done += **got;
    }
}

/// Reads the oldest pending stream's buffered bytes into its head (see PendingStream).
void read_ahead(PendingStream& pending) {
    const auto buffered = pending.stream.peek().size();
    if (buffered == 0) return;
    const auto at = pending.head.size();
    pending.head.resize(at + buffered);
    auto got = pending.stream.try_read_some(std::span(pending.head).subspan(at));
    pending.head.resize(at + (got && *got ? **got : 0));
}

/// Takes the relay's new streams and moves every complete stream message into the reorder step
/// (while it has room, its stream places included); oversized and broken streams are dropped.
void collect_streams(quic::Connection& connection, std::deque<PendingStream>& pending, Arrivals& arrivals,
                     std::vector<std::uint8_t>& payload) {
    while (auto stream = connection.try_accept_uni_stream()) pending.push_back(PendingStream{std::move(*stream), {}});
    for (auto it = pending.begin(); it != pending.end();) {
        std::uint32_t length = 0;
        switch (check_stream(*it, length)) {
            case StreamCheck::incomplete: ++it; continue;
            case StreamCheck::broken: it = pending.erase(it); continue;  // reset or ended early
            case StreamCheck::oversized:
                logger()->warn("QUIC reliable stream payload too large: {} bytes", length);
                it = pending.erase(it);
                continue;
            case StreamCheck::complete: break;
        }
        if (arrivals.full()) return;
        take_message(*it, length, payload);
        take_payload(payload.data(), payload.size(), "stream payload", arrivals);
        it = pending.erase(it);  // only the first message of a stream counts
    }
}

/// True while datagrams may enter the reorder step: the places beyond kReorderCapacity are kept
/// for stream messages.
bool room_for_datagrams(const Arrivals& arrivals) { return arrivals.size() < kReorderCapacity; }

/// Takes every queued datagram into the reorder step in one pass (while it has room for them),
/// decoding each straight from the connection's buffer.
void collect_datagrams(quic::Connection& connection, Arrivals& arrivals) {
    if (!room_for_datagrams(arrivals)) return;
    connection.receive_datagrams([&](std::span<const std::uint8_t> datagram) {
        take_payload(datagram.data(), datagram.size(), "datagram", arrivals);
        return room_for_datagrams(arrivals);
    });
}

/// Handles the shutdown signal in the receive loop. True when the attempt must end: a lowered
/// signal means "go on".
bool take_shutdown(rt::ShutdownReceiver& shutdown, const std::string& symbol, quic::Connection& connection) {
    if (!shutdown.stop_requested()) return false;
    logger()->info("L2 QUIC: shutdown signal for {}", symbol);
    connection.close(0, "");
    return true;
}

/// Where and how to connect; kept by value so that a background renewal owns its copy.
struct SessionParams {
    udp::endpoint address;
    std::string server_name;
    std::optional<std::string> api_key;
    std::string symbol;
    bool luld_enabled = false;
    bool l1_mode = false;
    std::uint64_t streams_per_connection = kStreamsPerConnection;
};

/// A connection that has authenticated and subscribed, with its control stream (kept open for
/// the life of the connection).
struct Session {
    quic::Connection connection;
    quic::Stream control;
};

/// Connects, authenticates and subscribes. Nothing when `shutdown` (if given) changes first; the
/// change is left for the caller.
asio::awaitable<std::optional<Result<Session>>> open_session(const SessionParams& params,
                                                             rt::ShutdownReceiver* shutdown) {
    quic::ClientOptions options;
    options.server_name = params.server_name;
    options.alpn = kAlpn;
    options.peer_stream_limit = params.streams_per_connection;
    options.final_grant = kFinalGrant;
    auto started = quic::Connection::start(co_await asio::this_coro::executor, params.address, options);
    if (!started) co_return Result<Session>(std::move(started).error());
    quic::Connection connection = std::move(*started);

    // Connecting: the handshake, or any change of the shutdown signal, whichever comes first.
    for (;;) {
        if (shutdown && shutdown->changed_or_closed()) co_return std::nullopt;
        if (connection.established()) break;
        if (connection.closed()) co_return Result<Session>(Error{connection.close_reason()});
        if (shutdown)
            co_await rt::wait_any(shutdown->readiness(), connection.events());
        else
            co_await rt::wait_any(connection.events());
    }
    if (shutdown)
        logger()->info("L2 QUIC: connected to {}", quic::endpoint_text(params.address));
    else
        logger()->debug("L2 QUIC: connected to {}", quic::endpoint_text(params.address));

    auto control = co_await connection.open_bidi_stream();
    if (!control) co_return Result<Session>(std::move(control).error());
    // The key travels only inside the encrypted stream; it is never logged.
    auto sent = co_await write_line(*control, l2_types::auth_message(params.api_key.value_or("")));
    if (!sent) co_return Result<Session>(sent.error());
    auto reply = co_await read_line_watching(*control, shutdown);
    if (!reply) co_return std::nullopt;
    if (!*reply) co_return Result<Session>(reply->error());
    if (reply->value().find("\"ok\"") == std::string::npos) {
        co_return Result<Session>(Error{fmt::format(
            "QUIC auth failed: {}", l2_types::redact_api_key(reply->value(), params.api_key.value_or("")))});
    }
    sent = co_await write_line(*control, l2_types::subscribe_message(params.symbol, params.l1_mode));
    if (!sent) co_return Result<Session>(sent.error());
    if (params.luld_enabled) {
        sent = co_await write_line(*control, l2_types::luld_subscribe_message(params.symbol));
        if (!sent) co_return Result<Session>(sent.error());
    }
    co_return Result<Session>(Session{std::move(connection), std::move(*control)});
}

/// The outcome of a background renewal, and its wake-up.
struct Renewal {
    std::optional<Result<Session>> result;
    rt::Notify ready;
};

asio::awaitable<void> renew(std::shared_ptr<Renewal> out, SessionParams params) {
    logger()->info("L2 QUIC: the relay has been granted all {} streams of this connection; opening a new one",
                   params.streams_per_connection);
    auto opened = co_await open_session(params, nullptr);
    out->result = std::move(*opened);
    out->ready.notify_all();
}
}  // namespace

asio::awaitable<Result<std::string>> read_line(quic::Stream& stream) {
    auto line = co_await read_line_watching(stream, nullptr);
    co_return std::move(*line);
}

namespace {

/// The client's side of one attempt once the session is up: the reorder step and what feeds it,
/// the renewal in flight, and the seq handled last.
struct Receiver {
    Receiver(SessionParams session_params, Session opened, rt::ShutdownReceiver& shutdown_signal,
             FeedSenders& feed_senders, FeedHealth& health_record)
        : params(std::move(session_params)),
          session(std::move(opened)),
          shutdown(shutdown_signal),
          senders(feed_senders),
          health(health_record) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { renewal_task.abort(); }

    SessionParams params;
    Session session;
    rt::ShutdownReceiver& shutdown;
    FeedSenders& senders;
    FeedHealth& health;

    Arrivals arrivals{kReorderCapacity + kStreamRoom};
    std::deque<PendingStream> pending;
    std::vector<std::uint8_t> stream_payload;  // the stream message being decoded
    std::uint64_t last_seq = 0;
    std::int64_t arrived_ns = 0;                      // when the reorder step last took something: its messages' time
    std::optional<rt::Clock::time_point> hold_until;  // end of the wait for a gap to close

    // The replacement connection, opened in the background once the current one has granted the
    // relay all the streams it will (see quic::Connection::renewal_due).
    std::shared_ptr<Renewal> renewal;
    rt::Task renewal_task;
};

/// What a step of the receive loop asks of it.
enum class Step { go_on, next_pass, end };

/// Starts a renewal when the connection asks for one, and moves to the renewed connection once
/// every stream message queued on the old one is handled (what the relay sends from then on
/// reaches the new connection as well). A failed renewal ends the attempt like a failed connect.
asio::awaitable<Result<Step>> follow_renewal(Receiver& rx) {
    quic::Connection& connection = rx.session.connection;
    if (rx.renewal && rx.renewal->result) {
        if (!*rx.renewal->result) co_return rx.renewal->result->error();
        // The old connection is done once nothing of it waits here and nothing more can come on
        // it: the relay has used every stream it was granted there, or has started on the new
        // connection (it sends on the newest). Moving on a merely empty queue would drop the
        // messages still on their way over the old one. Its datagrams count as well (closing
        // it drops those still queued), and so does the reorder step: what the old connection
        // delivered is handed on before anything of the new one.
        const auto stats = connection.stats();
        const auto next = rx.renewal->result->value().connection.stats();
        const bool drained =
            stats.queued_streams == 0 && rx.pending.empty() && stats.queued_datagrams == 0 && rx.arrivals.empty();
        const bool nothing_more = stats.peer_streams_opened >= stats.peer_streams_granted || next.queued_streams > 0 ||
                                  next.queued_datagrams > 0;
        if ((drained && nothing_more) || connection.closed()) {
            const auto previous = stats.peer_streams_opened;
            connection.close(0, "");
            rx.pending.clear();
            rx.session = std::move(rx.renewal->result->value());
            rx.renewal.reset();
            // A new subscription: its messages are numbered afresh or not, either way the first
            // of them is no gap (nothing of the old connection is left to hand on).
            rx.last_seq = 0;
            rx.hold_until.reset();
            logger()->info("L2 QUIC: moved to a new connection after {} stream messages", previous);
            co_return Step::next_pass;
        }
    } else if (!rx.renewal && connection.renewal_due()) {
        rx.renewal = std::make_shared<Renewal>();
        rx.renewal_task = rt::Task::spawn(co_await asio::this_coro::executor, renew(rx.renewal, rx.params));
    }
    co_return Step::go_on;
}

/// Moves what has arrived on either carrier into the reorder step. Datagrams go first, up to
/// their share; stream messages then take what is left and their own places, so neither carrier
/// can keep the other out: a flood of datagrams never reaches the stream places, and streams
/// take the datagrams' share only when no datagram was waiting for it.
void take_arrivals(Receiver& rx) {
    quic::Connection& connection = rx.session.connection;
    const std::size_t held = rx.arrivals.size();
    collect_datagrams(connection, rx.arrivals);
    collect_streams(connection, rx.pending, rx.arrivals, rx.stream_payload);
    if (rx.arrivals.size() != held) rx.arrived_ns = coarse_now_ns();  // one clock read per batch taken
}

/// Handles the lowest seq held, unless a gap in front of it is still inside its hold (then it
/// waits for the hold or for news). `end` when a required channel has closed.
asio::awaitable<Step> handle_lowest(Receiver& rx) {
    const std::uint64_t seq = rx.arrivals.front_seq();
    // A gap is open: the missing messages may be datagrams in the packets right behind a stream
    // message that overtook them. Wait for them briefly, once per run of gaps, unless the reorder
    // step is full for datagrams: then some may still wait in the connection, behind what it
    // holds, and only handing messages on makes room for them.
    if (rx.last_seq != 0 && seq > rx.last_seq && seq - rx.last_seq > 1 && room_for_datagrams(rx.arrivals)) {
        const auto now = rt::Clock::now();
        if (!rx.hold_until) rx.hold_until = now + kReorderHold;
        if (now < *rx.hold_until) {
            co_await rt::wait_any_until(*rx.hold_until, rx.shutdown.readiness(), rx.session.connection.events());
            co_return Step::next_pass;
        }
    } else {
        rx.hold_until.reset();
    }
    for (std::uint64_t next = seq;;) {
        feed_health::note_message(rx.health, rx.arrived_ns);
        feed_health::note_gap(rx.health, l2_types::track_sequence(next, rx.last_seq, kTarget));
        // A message whose channel has room is delivered from its slot without a coroutine of its
        // own. Otherwise it moves from its slot straight into the waiting call, which starts only
        // when awaited: its slot is free again before then.
        if (const auto done = l2_types::try_dispatch_l2_message(rx.arrivals.front()->message, rx.senders)) {
            rx.arrivals.drop_front();
            if (!*done) co_return Step::end;
        } else {
            auto dispatched = l2_types::dispatch_l2_message(std::move(rx.arrivals.front()->message), rx.senders);
            rx.arrivals.drop_front();
            if (!co_await std::move(dispatched)) co_return Step::end;
        }
        // The messages right behind it in seq order need none of the pass's other checks (no
        // later arrival can go before them): handle them now, shutdown still first.
        if (rx.arrivals.empty() || rx.shutdown.ready() || rx.arrivals.front_seq() != rx.last_seq + 1)
            co_return Step::next_pass;
        rx.hold_until.reset();  // as for any message without a gap in front
        next = rx.arrivals.front_seq();
    }
}

/// Nothing to handle: reads ahead on the oldest pending stream and waits for news.
asio::awaitable<void> wait_for_news(Receiver& rx) {
    quic::Connection& connection = rx.session.connection;
    if (!rx.pending.empty()) read_ahead(rx.pending.front());
    if (rx.renewal && rx.renewal->result && *rx.renewal->result)
        // What arrives on the new connection may be what the move waits for.
        co_await rt::wait_any(rx.shutdown.readiness(), connection.events(),
                              rx.renewal->result->value().connection.events());
    else if (rx.renewal)
        co_await rt::wait_any(rx.shutdown.readiness(), connection.events(), rx.renewal->ready);
    else
        co_await rt::wait_any(rx.shutdown.readiness(), connection.events());
}

/// The receive loop: one message at a time, shutdown first. Every pass moves what has arrived on
/// either carrier (datagrams queued in the connection, streams whose whole message is in) into the
/// reorder step and handles the lowest seq of all: QUIC orders neither carrier against the other,
/// and a stream message sent after some datagrams must not overtake them. Nothing waits for a seq
/// that has not arrived.
asio::awaitable<Result<void>> receive(Receiver& rx, const std::string& symbol) {
    for (;;) {
        if (rx.shutdown.ready()) {
            if (take_shutdown(rx.shutdown, symbol, rx.session.connection)) co_return ok();
            continue;
        }
        auto renewed = co_await follow_renewal(rx);
        if (!renewed) co_return renewed.error();
        if (*renewed == Step::next_pass) continue;

        take_arrivals(rx);
        if (!rx.arrivals.empty()) {
            if (co_await handle_lowest(rx) == Step::end) co_return ok();
            continue;
        }
        if (rx.session.connection.closed()) {
            const auto reason = rx.session.connection.close_reason();
            logger()->error("QUIC datagram read error: {}", reason);
            co_return Error{fmt::format("QUIC datagram read error: {}", reason)};
        }
        co_await wait_for_news(rx);
    }
}

/// Parses the URL and resolves its host (again on every attempt).
asio::awaitable<Result<udp::endpoint>> resolve(const std::string& url, std::string& server_name) {
    auto target = quic::parse_quic_url(url);
    if (!target) co_return std::move(target).error();
    server_name = target->server_name;
    co_return co_await quic::resolve_quic_target(*target);
}

}  // namespace

asio::awaitable<Result<void>> connect_and_run(const std::string& symbol, const std::string& url,
                                              const std::optional<std::string>& api_key, rt::ShutdownReceiver& shutdown,
                                              std::atomic<bool>& depth_active, FeedSenders& senders, bool luld_enabled,
                                              bool l1_mode, std::uint64_t streams_per_connection,
                                              FeedHealth* health_record) {
    FeedHealth unreported;  // counts that nobody reads, when the caller keeps no record
    FeedHealth& health = health_record ? *health_record : unreported;
    std::string server_name;
    auto address = co_await resolve(url, server_name);
    if (!address) co_return std::move(address).error();

    SessionParams params{*address, server_name, api_key, symbol, luld_enabled, l1_mode, streams_per_connection};
    auto opened = co_await open_session(params, &shutdown);
    if (!opened) {
        // Shutdown while connecting or waiting for the reply: a clean end. The change that gave the
        // connect up counts as seen.
        (void)shutdown.borrow_and_update();
        co_return ok();
    }
    if (!*opened) co_return std::move(*opened).error();

    depth_active.store(true);
    feed_health::note_live(health);
    logger()->info("{} QUIC: authenticated and subscribed to {}{}", l1_mode ? "L1" : "L2", symbol,
                   luld_enabled ? " (with LULD)" : "");
    Receiver rx(std::move(params), std::move(opened->value()), shutdown, senders, health);
    co_return co_await receive(rx, symbol);
}

asio::awaitable<void> subscribe(std::string symbol, std::string url, std::optional<std::string> api_key,
                                rt::ShutdownReceiver shutdown, std::shared_ptr<std::atomic<bool>> depth_active,
                                FeedSenders senders, bool luld_enabled, bool l1_mode,
                                std::shared_ptr<FeedHealth> health) {
    if (!health) health = std::make_shared<FeedHealth>();
    const relay_client::ReconnectLoop loop{"QUIC", kReconnectDelay, logger()};
    co_await relay_client::keep_reconnecting(
        loop, symbol, shutdown, *health, [&]() -> asio::awaitable<relay_client::AttemptEnd> {
            auto outcome = co_await connect_and_run(symbol, url, api_key, shutdown, *depth_active, senders,
                                                    luld_enabled, l1_mode, kStreamsPerConnection, health.get());
            if (outcome) {
                logger()->info("L2 QUIC: clean disconnect for {}", symbol);
            } else {
                logger()->warn("L2 QUIC connection error for {}: {}", symbol, outcome.error().message);
            }
            depth_active->store(false);
            co_return shutdown.stop_requested() ? relay_client::AttemptEnd::stop : relay_client::AttemptEnd::reconnect;
        });
}

}  // namespace tarnwick::quic_client
