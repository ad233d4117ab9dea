#include "quic_front.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/relay_wire/control.hpp>
#include <tarnwick/relay_wire/writer.hpp>

#include "auth.hpp"
#include "pacer.hpp"

namespace relay_sim {

namespace asio = boost::asio;
using tarnwick::quic::ConnectionId;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_line = 4096;
// The refusal line gets this long to reach the client before the connection closes.
constexpr std::chrono::milliseconds refusal_grace{200};
// "As fast as the client reads": depth datagrams are generated only while fewer than this many
// wait in the connection for room in its congestion window, and topped up this often.
constexpr std::size_t unlimited_queue_target = 2048;
constexpr std::chrono::milliseconds unlimited_poll{1};
// Envelopes waiting for a stream (the client's stream limit reached) stop the generator; the
// client's next MAX_STREAMS wakes it, this is only the fallback.
constexpr std::chrono::milliseconds backlog_retry{5};

enum CloseCode : std::uint64_t { no_error = 0, unauthorised = 1, protocol_violation = 2 };

auto logger() { return tarnwick::log::get("relay_sim::quic_front"); }

bool client_bidi_stream(std::int64_t id) { return (id & 0x3) == 0; }

}  // namespace

struct QuicClientState {
    QuicClientState(ConnectionId i, const asio::any_io_executor& executor, const SessionOptions& options)
        : id(i), session(session::make(options)), wake(executor) {}

    ConnectionId id;
    Session session;
    asio::steady_timer wake;
    std::int64_t control_stream = -1;
    std::string partial_line;
    bool authenticated = false;
    bool refused = false;
    bool alive = true;
    std::deque<std::string> backlog;  // framed envelopes waiting for a unidirectional stream
    std::uint64_t depth_generated = 0;
    tarnwick::quic::DatagramStats datagrams;  // as last seen
};

namespace {

/// Opens a stream for one framed envelope; false when the client allows no more streams yet.
bool send_reliable(tarnwick::quic::Server& server, ConnectionId id, const std::string& message) {
    const auto stream = server.open_uni_stream(id);
    if (!stream) return false;
    server.write_stream(id, *stream, message, true);
    return true;
}

/// Generates envelopes while `room` allows (and the client takes reliable streams): depth goes
/// out as datagrams, every other envelope on a stream of its own. False when stopped by the
/// client's stream limit (the envelope waits in the backlog).
template <class Room, class OnDepth>
bool generate(tarnwick::quic::Server& server, QuicClientState& client, Room room, OnDepth on_depth) {
    while (client.backlog.empty() && room()) {
        const auto out = session::next_envelope(client.session);
        if (!out) break;
        if (out->depth) {
            server.send_datagram(client.id, out->bytes);
            ++client.depth_generated;
            on_depth();
            continue;
        }
        std::string message = tarnwick::relay_wire::length_prefixed(out->bytes);
        if (!send_reliable(server, client.id, message)) client.backlog.push_back(std::move(message));
    }
    return client.backlog.empty();
}

asio::awaitable<void> pump(tarnwick::quic::Server* server, std::shared_ptr<QuicClientState> client, double rate) {
    using Clock = Pacer::Clock;
    const bool unlimited = rate <= 0;
    Pacer pacer = pacer::make(unlimited ? 1.0 : rate, Clock::now());
    while (client->alive) {
        auto wake_at = Clock::time_point::max();
        if (client->authenticated && session::subscribed(client->session)) {
            while (!client->backlog.empty() && send_reliable(*server, client->id, client->backlog.front()))
                client->backlog.pop_front();
            bool unblocked = true;
            const auto now = Clock::now();
            if (unlimited) {
                // Keep a bounded queue in front of the congestion window: as much as the
                // connection can send, never more than a fixed amount waiting.
                unblocked = generate(
                    *server, *client,
                    [&] {
                        const auto stats = server->datagram_stats(client->id);
                        return stats && stats->queued < unlimited_queue_target;
                    },
                    [] {});
                wake_at = now + unlimited_poll;
            } else {
                pacer::refill(pacer, now);
                unblocked = generate(
                    *server, *client, [&] { return pacer::ready(pacer); }, [&] { pacer::spend(pacer); });
                wake_at = pacer::next_ready(pacer, now);
            }
            if (const auto stats = server->datagram_stats(client->id)) client->datagrams = *stats;
            if (!unblocked) wake_at = std::min(wake_at, now + backlog_retry);
        }
        client->wake.expires_at(wake_at);
        co_await client->wake.async_wait(use_tuple);  // cancelled early on news from the client
    }
}

}  // namespace

QuicFront::QuicFront(const asio::any_io_executor& executor, std::uint16_t port,
                     const cert_store::CertificateFiles& certificate, RelayOptions options)
    : executor_(executor), options_(std::move(options)) {
    tarnwick::quic::ServerOptions server_options;
    server_options.cert = certificate.cert;
    server_options.key = certificate.key;
    server_options.alpn = tarnwick::relay_wire::kL2Alpn;
    server_options.bind_address = "127.0.0.1";
    server_options.port = port;
    server_options.max_udp_payload = options.quic_max_udp_payload;
    // Messages are numbered across datagrams and streams: a trade must not overtake the depth
    // updates generated before it that still wait for room in the congestion window.
    server_options.streams_in_datagram_order = true;
    tarnwick::quic::ServerHandlers handlers;
    handlers.on_connection = [this](ConnectionId id) { on_connection(id); };
    handlers.on_stream_data = [this](ConnectionId id, std::int64_t stream, std::string_view data, bool) {
        on_stream_data(id, stream, data);
    };
    handlers.on_closed = [this](ConnectionId id, const tarnwick::quic::CloseInfo&) { on_closed(id); };
    // Envelopes waiting for a stream go out as soon as the client allows more streams.
    handlers.on_uni_streams_available = [this](ConnectionId id) {
        const auto found = clients_.find(id);
        if (found != clients_.end() && !found->second->backlog.empty()) found->second->wake.cancel();
    };
    server_ = std::make_unique<tarnwick::quic::Server>(executor, std::move(server_options), std::move(handlers));
}

QuicFront::~QuicFront() {
    for (auto& [id, client] : clients_) {
        client->alive = false;
        client->wake.cancel();
    }
}

asio::ip::udp::endpoint QuicFront::local_endpoint() const { return server_->local_endpoint(); }

void QuicFront::on_connection(ConnectionId id) {
    auto client = std::make_shared<QuicClientState>(id, executor_, options_.session);
    clients_[id] = client;
    asio::co_spawn(executor_, pump(server_.get(), client, options_.rate), asio::detached);
}

void QuicFront::on_stream_data(ConnectionId id, std::int64_t stream_id, std::string_view data) {
    const auto found = clients_.find(id);
    if (found == clients_.end() || !client_bidi_stream(stream_id)) return;
    auto client = found->second;  // keeps the state alive should a line drop the connection
    if (client->control_stream < 0) client->control_stream = stream_id;
    if (stream_id != client->control_stream || client->refused) return;

    while (!data.empty() && client->alive && !client->refused) {
        const auto end = data.find('\n');
        client->partial_line.append(data.substr(0, end));
        if (client->partial_line.size() > max_line) {
            logger()->warn("QUIC client sent a control line longer than {} bytes; closing", max_line);
            drop(id);
            server_->close_connection(id, protocol_violation, "control line too long");
            return;
        }
        if (end == std::string_view::npos) return;
        data.remove_prefix(end + 1);
        std::string line = std::move(client->partial_line);
        client->partial_line.clear();
        on_line(*client, line);
    }
}

void QuicFront::on_line(QuicClientState& client, std::string_view line) {
    if (!client.authenticated) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        std::optional<std::string_view> key;
        bool is_auth = json.is_object() && json.value("action", "") == "auth";
        if (is_auth) {
            const auto found = json.find("api_key");
            if (found != json.end() && found->is_string()) key = found->get_ref<const std::string&>();
        }
        if (is_auth && auth::key_matches(options_.api_key, key)) {
            client.authenticated = true;
            server_->write_stream(client.id, client.control_stream, tarnwick::relay_wire::kAuthOkLine, false);
            logger()->info("QUIC client authenticated");
            return;
        }
        logger()->warn("refused a QUIC client with a missing or wrong API key");
        client.refused = true;
        server_->write_stream(client.id, client.control_stream, tarnwick::relay_wire::kAuthRefusedLine, false);
        // Close once the refusal has had time to arrive.
        auto timer = std::make_shared<asio::steady_timer>(executor_, refusal_grace);
        timer->async_wait([this, timer, alive = std::weak_ptr<int>(lifetime_),
                           id = client.id](const boost::system::error_code& error) {
            if (error || alive.expired() || !clients_.contains(id)) return;
            drop(id);
            server_->close_connection(id, unauthorised, "invalid API key");
        });
        return;
    }
    const ControlOutcome outcome = session::handle_control(client.session, line);
    if (!outcome.error.empty()) logger()->info("QUIC client control message refused: {}", outcome.error);
    if (outcome.kind == ControlKind::subscribe)
        logger()->info("QUIC client subscribed to {}", client.session.market->symbol);
    client.wake.cancel();
}

void QuicFront::on_closed(ConnectionId id) {
    const auto found = clients_.find(id);
    if (found != clients_.end()) {
        const auto& client = *found->second;
        logger()->info("QUIC client disconnected: {} depth updates generated, {} datagrams sent, {} dropped unsent",
                       client.depth_generated, client.datagrams.sent, client.datagrams.dropped);
    } else {
        logger()->info("QUIC client disconnected");
    }
    drop(id);
}

void QuicFront::drop(ConnectionId id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) return;
    found->second->alive = false;
    found->second->wake.cancel();
    clients_.erase(found);
}

}  // namespace relay_sim
