/*
 * Keeps a relay subscription running over QUIC. subscribe retries connect_and_run after
 * kReconnectDelay until shutdown. connect_and_run parses and resolves the URL, then open_session
 * runs the handshake, sends an auth line and reads its reply, and sends the subscribe lines, all
 * on one bidirectional control stream. The receive loop then takes datagrams and unidirectional
 * streams. Each carries one envelope, which handle_payload decodes and dispatches to the senders.
 * When the connection reports renewal_due, a replacement session is opened in a background task
 * and swapped in once the old connection has no queued streams. Every wait includes the shutdown
 * receiver's readiness, so a shutdown is noticed at any await.
 */
#include <tarnwick/quic_client.hpp>

#include <array>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <tarnwick/log.hpp>
#include <tarnwick/quic/url.hpp>
#include <tarnwick/rt/notify.hpp>
#include <tarnwick/rt/task.hpp>

namespace tarnwick::quic_client {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

// Both the log target and the label passed to track_sequence.
constexpr std::string_view kTarget = "tarnwick::quic_client";
constexpr auto kReconnectDelay = 3s;

std::shared_ptr<spdlog::logger> logger() {
    // A function-local static, so the logger is looked up once, on first use.
    static const auto instance = log::get(kTarget);
    return instance;
}

/// The shutdown cell counts as changed when a new value waits or no sender is left (nothing can
/// change any more; waiting on it would spin).
bool shutdown_ready(const rt::ShutdownReceiver& shutdown) { return shutdown.ready(); }

/// Validates UTF-8; the error reads like the standard library's conversion error.
std::optional<std::string> utf8_error(std::string_view bytes) {
    // Read as unsigned bytes so that comparisons against 0x80 and above work whatever the sign of
    // char.
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    auto invalid = [](std::size_t at, int len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at);
    };
    auto incomplete = [](std::size_t at) { return fmt::format("incomplete utf-8 byte sequence from index {}", at); };
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        int width = 0;
        // Lead bytes 0x80–0xC1 and 0xF5–0xFF get no width and fail as a 1-byte invalid sequence.
        // This rejects stray continuation bytes, overlong 2-byte forms and code points past
        // U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF)
            width = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            width = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            width = 4;
        if (width == 0) return invalid(i, 1);
        // The input runs out before the sequence does. For example, a lone "\xC3" at index 0
        // reports an incomplete sequence from index 0.
        if (i + 1 >= n) return incomplete(i);
        const unsigned char c1 = s[i + 1];
        unsigned char lo = 0x80, hi = 0xBF;
        // The second byte's range is narrowed for four lead bytes. E0 and F0 would otherwise allow
        // overlong forms, ED would allow the surrogates D800–DFFF, and F4 would allow code points
        // above U+10FFFF.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        // The reported length is the number of valid bytes before the bad one. For "\xE2\x82X",
        // the check on the third byte reports "invalid utf-8 sequence of 2 bytes from index 0".
        if (c1 < lo || c1 > hi) return invalid(i, 1);
        if (width == 2) {
            i += 2;
            continue;
        }
        if (i + 2 >= n) return incomplete(i);
        if ((s[i + 2] & 0xC0) != 0x80) return invalid(i, 2);
        if (width == 3) {
            i += 3;
            continue;
        }
        if (i + 3 >= n) return incomplete(i);
        if ((s[i + 3] & 0xC0) != 0x80) return invalid(i, 3);
        i += 4;
    }
    return std::nullopt;
}

/// read_line, optionally giving up as soon as the shutdown signal changes (nothing then).
asio::awaitable<std::optional<Result<std::string>>> read_line_watching(quic::Stream& stream,
                                                                       rt::ShutdownReceiver* shutdown) {
    std::string line;
    line.reserve(256);
    for (;;) {
        // Checked before every byte, so a shutdown change ends the read even mid-line, and the
        // partial line is dropped. The change itself is not consumed.
        if (shutdown && shutdown_ready(*shutdown)) co_return std::nullopt;
        std::uint8_t byte = 0;
        // One byte at a time, so nothing after the newline is taken from the stream. Whatever
        // follows the line stays there for the next read.
        auto got = stream.try_read_some(std::span(&byte, 1));
        // No result means no data yet. The loop waits for the stream, or for the shutdown signal
        // when one is given, and tries again.
        if (!got) {
            if (shutdown)
                co_await rt::wait_any(stream.readiness(), shutdown->readiness());
            else
                co_await rt::wait_any(stream.readiness());
            continue;
        }
        if (!*got) co_return Result<std::string>(Error{"read_line failed: " + got->error().message});
        // Zero bytes means the stream finished before a newline arrived.
        if (**got == 0) co_return Result<std::string>(Error{"read_line failed: stream finished early (0 bytes read)"});
        if (byte == '\n') {
            // The newline is not part of the line, and UTF-8 is checked only once the whole line
            // is in.
            if (auto bad = utf8_error(line)) co_return Result<std::string>(Error{*bad});
            co_return Result<std::string>(std::move(line));
        }
        line.push_back(static_cast<char>(byte));
        // The limit is checked after appending, so a line of exactly kMaxLine bytes is accepted
        // and one more byte fails.
        if (line.size() > kMaxLine) co_return Result<std::string>(Error{"Response too large"});
    }
}

enum class ReadOutcome { done, failed, shutdown };

/// Fills `out` from the stream unless the stream fails or the shutdown signal changes first.
asio::awaitable<ReadOutcome> read_exact_watching(quic::Stream& stream, std::span<std::uint8_t> out,
                                                 rt::ShutdownReceiver& shutdown) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Shutdown wins even when data is waiting. Bytes already read are abandoned and the change
        // is left for the caller.
        if (shutdown_ready(shutdown)) co_return ReadOutcome::shutdown;
        // subspan resumes at the first unfilled byte, so partial reads add up to the whole buffer.
        auto got = stream.try_read_some(out.subspan(done));
        if (!got) {
            co_await rt::wait_any(stream.readiness(), shutdown.readiness());
            continue;
        }
        // An error, or the stream ending before the buffer is full, counts as failed.
        if (!*got || **got == 0) co_return ReadOutcome::failed;
        done += **got;
    }
    co_return ReadOutcome::done;
}

asio::awaitable<Result<void>> write_line(quic::Stream& stream, std::string text) {
    text.push_back('\n');
    co_return co_await stream.write_all(text);
}

/// Decodes and delivers one payload. False when a required channel is closed.
asio::awaitable<bool> handle_payload(const std::uint8_t* data, std::size_t size, std::string_view what,
                                     std::uint64_t& last_seq, FeedSenders& senders) {
    // A payload that does not decode is only logged at debug level and counts as handled. It does
    // not end the connection.
    auto envelope = l2_types::decode_envelope(data, size);
    if (!envelope) {
        logger()->debug("Failed to decode QUIC {}: {}", what, envelope.error().message);
        co_return true;
    }
    // last_seq belongs to connect_and_run, so the sequence is tracked across datagrams, streams
    // and a connection switch alike.
    l2_types::track_sequence(envelope->seq, last_seq, kTarget);
    co_return co_await l2_types::dispatch_l2_message(std::move(envelope->message), senders);
}

/// Handles the shutdown signal in the receive loop. True when the attempt must end.
bool take_shutdown(rt::ShutdownReceiver& shutdown, const std::string& symbol, quic::Connection& connection) {
    // shutdown_ready was true but nothing changed, which means no sender is left; that stops.
    // After a real change, borrow_and_update marks it seen, and a false value lets the loop go on.
    const bool stop = shutdown.has_changed() ? shutdown.borrow_and_update() : true;  // no sender left: stop
    if (!stop) return false;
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
    // Passed to the connection as peer_stream_limit.
    std::uint64_t streams_per_connection = kStreamsPerConnection;
};

/// A connection that has authenticated and subscribed, with its control stream (kept open for
/// the life of the connection).
struct Session {
    quic::Connection connection;
    // Members are destroyed in reverse order, so the control stream goes before its connection.
    quic::Stream control;
};

/// Connects, authenticates and subscribes. Nothing when `shutdown` (if given) changes first; the
/// change is left for the caller.
asio::awaitable<std::optional<Result<Session>>> open_session(const SessionParams& params,
                                                             rt::ShutdownReceiver* shutdown) {
    quic::ClientOptions options;
    options.server_name = params.server_name;
    options.alpn = kAlpn;
    // The number of unidirectional streams the relay may open on this connection.
    options.peer_stream_limit = params.streams_per_connection;
    auto started = quic::Connection::start(co_await asio::this_coro::executor, params.address, options);
    if (!started) co_return Result<Session>(std::move(started).error());
    quic::Connection connection = std::move(*started);

    // Connecting: the handshake, or any change of the shutdown signal, whichever comes first.
    for (;;) {
        // Checked even before established(), so a signal change that comes with the handshake
        // still returns nothing.
        if (shutdown && shutdown_ready(*shutdown)) co_return std::nullopt;
        if (connection.established()) break;
        // A connection that closed during the handshake reports its close reason as the error.
        if (connection.closed()) co_return Result<Session>(Error{connection.close_reason()});
        if (shutdown)
            co_await rt::wait_any(shutdown->readiness(), connection.events());
        else
            co_await rt::wait_any(connection.events());
    }
    // With no shutdown receiver, this is a background renewal, so it logs at debug level.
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
    // Success means the quoted text "ok" appears anywhere in the reply.
    if (reply->value().find("\"ok\"") == std::string::npos) {
        co_return Result<Session>(Error{fmt::format(
            "QUIC auth failed: {}", l2_types::redact_api_key(reply->value(), params.api_key.value_or("")))});
    }
    // The subscribe and optional LULD lines get no reply read. The session is ready once they are
    // written.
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
    // Empty until renew finishes. The receive loop tests it after each wake-up.
    std::optional<Result<Session>> result;
    rt::Notify ready;
};

// The Renewal is shared, so it stays alive for both the coroutine and the receive loop. The params
// are copied so the task owns them.
asio::awaitable<void> renew(std::shared_ptr<Renewal> out, SessionParams params) {
    logger()->info("L2 QUIC: the relay has been granted all {} streams of this connection; opening a new one",
                   params.streams_per_connection);
    // Without a shutdown receiver, open_session never returns nothing, so dereferencing is valid.
    auto opened = co_await open_session(params, nullptr);
    out->result = std::move(*opened);
    out->ready.notify_all();
}
}  // namespace

asio::awaitable<Result<std::string>> read_line(quic::Stream& stream) {
    // With a null receiver, read_line_watching always returns a result, so dereferencing is valid.
    auto line = co_await read_line_watching(stream, nullptr);
    co_return std::move(*line);
}

asio::awaitable<Result<void>> connect_and_run(const std::string& symbol, const std::string& url,
                                              const std::optional<std::string>& api_key, rt::ShutdownReceiver& shutdown,
                                              std::atomic<bool>& depth_active, FeedSenders& senders, bool luld_enabled,
                                              bool l1_mode, std::uint64_t streams_per_connection) {
    auto target = quic::parse_quic_url(url);
    // Parse and resolve errors end the attempt, and subscribe retries them like connection errors.
    if (!target) co_return std::move(target).error();
    auto address = co_await quic::resolve_quic_target(*target);
    if (!address) co_return std::move(address).error();

    SessionParams params{*address, target->server_name, api_key, symbol, luld_enabled, l1_mode, streams_per_connection};
    auto opened = co_await open_session(params, &shutdown);
    if (!opened) {
        // When nothing changed, no sender is left and there is nothing to consume. subscribe reads
        // the value afterwards.
        if (shutdown.has_changed()) (void)shutdown.borrow_and_update();
        co_return ok();  // shutdown while connecting or waiting for the reply: a clean end
    }
    if (!*opened) co_return std::move(*opened).error();
    Session session = std::move(opened->value());

    // Set only once subscribed. subscribe clears it after every attempt.
    depth_active.store(true);
    logger()->info("{} QUIC: authenticated and subscribed to {}{}", l1_mode ? "L1" : "L2", symbol,
                   luld_enabled ? " (with LULD)" : "");
    // Zero at every attempt, but kept when switching to a renewed connection.
    std::uint64_t last_seq = 0;

    // The replacement connection, opened in the background once the current one has granted the
    // relay all the streams it will (see quic::Connection::renewal_due).
    std::shared_ptr<Renewal> renewal;
    rt::Task renewal_task;
    struct AbortOnExit {
        rt::Task& task;
        // Any return from this coroutine aborts the background renewal with it.
        ~AbortOnExit() { task.abort(); }
    } abort_renewal{renewal_task};

    // Receive loop: one message at a time, shutdown first, datagrams and streams taken in turn
    // when both are waiting.
    bool streams_first = false;
    std::array<std::uint8_t, 4> prefix{};
    for (;;) {
        if (shutdown_ready(shutdown)) {
            if (take_shutdown(shutdown, symbol, session.connection)) co_return ok();
            continue;
        }
        // Taken afresh each time round, because a switch replaces the session.
        quic::Connection& connection = session.connection;
        if (renewal && renewal->result) {
            // A failed renewal ends the attempt like a failed connect (reported by the outer loop).
            if (!*renewal->result) co_return renewal->result->error();
            // Switch once every stream message already queued on the old connection is handled;
            // what the relay sends from here on reaches the new connection as well.
            if (connection.stats().queued_streams == 0 || connection.closed()) {
                // Read before closing, for the log line.
                const auto previous = connection.stats().peer_streams_opened;
                connection.close(0, "");
                session = std::move(renewal->result->value());
                renewal.reset();
                logger()->info("L2 QUIC: moved to a new connection after {} stream messages", previous);
                // The next round reads from the new connection, and renewal_due is checked on it.
                continue;
            }
        } else if (!renewal && connection.renewal_due()) {
            renewal = std::make_shared<Renewal>();
            const auto executor = co_await asio::this_coro::executor;
            renewal_task = rt::Task::spawn(executor, renew(renewal, params));
        }

        std::optional<std::string> datagram;
        std::optional<quic::Stream> stream;
        if (streams_first) {
            // The first source tried alternates each round. With both waiting, a datagram, then a
            // stream, then a datagram are taken, so neither is starved.
            if (!(stream = connection.try_accept_uni_stream())) datagram = connection.try_receive_datagram();
        } else {
            if (!(datagram = connection.try_receive_datagram())) stream = connection.try_accept_uni_stream();
        }
        streams_first = !streams_first;

        if (datagram) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagram->data());
            // False means a required channel closed. The attempt ends as a clean one, and
            // subscribe reconnects after the delay unless shutdown.
            if (!co_await handle_payload(bytes, datagram->size(), "datagram", last_seq, senders)) co_return ok();
            continue;
        }
        if (stream) {
            // A stream carries one message, a 4-byte length and the payload. It is read to the end
            // before anything else is taken, then dropped at the end of the round.
            switch (co_await read_exact_watching(*stream, prefix, shutdown)) {
                case ReadOutcome::shutdown: continue;  // handled at the top of the loop
                case ReadOutcome::failed: continue;    // reset or ended early: drop it
                case ReadOutcome::done: break;
            }
            // Big-endian, so the bytes 00 00 01 00 give 256.
            const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
            // An oversized message is dropped without reading its payload.
            if (length > kMaxStreamPayload) {
                logger()->warn("QUIC reliable stream payload too large: {} bytes", length);
                continue;
            }
            // A length of 0 reads nothing and hands an empty payload to decoding.
            std::vector<std::uint8_t> payload(length);
            switch (co_await read_exact_watching(*stream, payload, shutdown)) {
                case ReadOutcome::shutdown: continue;
                case ReadOutcome::failed: continue;
                case ReadOutcome::done: break;
            }
            if (!co_await handle_payload(payload.data(), payload.size(), "stream payload", last_seq, senders)) {
                co_return ok();
            }
            continue;
        }
        // Checked only when nothing was received, so whatever was already queued is handled before
        // a close is reported.
        if (connection.closed()) {
            const auto reason = connection.close_reason();
            logger()->error("QUIC datagram read error: {}", reason);
            co_return Error{fmt::format("QUIC datagram read error: {}", reason)};
        }
        // The renewal's notify is also awaited, so a finished renewal is taken up without further
        // connection activity.
        if (renewal)
            co_await rt::wait_any(shutdown.readiness(), connection.events(), renewal->ready);
        else
            co_await rt::wait_any(shutdown.readiness(), connection.events());
    }
}

asio::awaitable<void> subscribe(std::string symbol, std::string url, std::optional<std::string> api_key,
                                rt::ShutdownReceiver shutdown, std::shared_ptr<std::atomic<bool>> depth_active,
                                FeedSenders senders, bool luld_enabled, bool l1_mode) {
    for (;;) {
        // A true value means shutdown was requested. It is checked before every attempt.
        if (shutdown.borrow()) {
            logger()->info("L2 QUIC task: shutdown before connect for {}", symbol);
            co_return;
        }
        auto outcome =
            co_await connect_and_run(symbol, url, api_key, shutdown, *depth_active, senders, luld_enabled, l1_mode);
        if (outcome) {
            logger()->info("L2 QUIC: clean disconnect for {}", symbol);
        } else {
            logger()->warn("L2 QUIC connection error for {}: {}", symbol, outcome.error().message);
        }
        // Cleared after every attempt, clean or not.
        depth_active->store(false);
        // After a shutdown there is no reconnect delay.
        if (shutdown.borrow()) co_return;

        logger()->info("L2 QUIC disconnected for {}, reconnecting in 3s...", symbol);
        // The deadline is fixed once, so wake-ups do not lengthen the 3 s wait.
        const auto deadline = rt::Clock::now() + kReconnectDelay;
        for (;;) {
            // Any change of the signal here ends the task, as does losing every sender.
            if (shutdown_ready(shutdown)) co_return;
            if (rt::Clock::now() >= deadline) break;
            co_await rt::wait_any_until(deadline, shutdown.readiness());
        }
    }
}

}  // namespace tarnwick::quic_client
