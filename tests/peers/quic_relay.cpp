/*
 * Runs a loopback QUIC server whose three callbacks feed per-connection Session records: a
 * handshake appends a Session, stream data goes through on_data, and a close is logged. The first
 * stream a connection sends data on becomes its control stream. Its bytes accumulate so lines can
 * be re-read; the first complete line triggers the configured auth reply once, and any line with a
 * subscribe action marks the session subscribed. The push and close methods act on the most
 * recently added session, unless an index is given.
 */
#include <peers/quic_relay.hpp>

#include <peers/quic_envelopes.hpp>

namespace orlo_peers {

QuicRelay::QuicRelay(const asio::any_io_executor& executor, QuicRelayOptions options) : options_(std::move(options)) {
    quic::ServerHandlers handlers;
    // Sessions are appended in handshake order, so a connection's index equals its position here,
    // and the last element is the "latest" connection the push methods use.
    handlers.on_connection = [this](quic::ConnectionId id) {
        Session session;
        session.id = id;
        sessions_.push_back(std::move(session));
    };
    handlers.on_stream_data = [this](quic::ConnectionId id, std::int64_t stream_id, std::string_view data, bool) {
        on_data(id, stream_id, data);
    };
    // Closes are only logged. The Session stays, so indexes and control bytes remain readable
    // after the connection ends.
    handlers.on_closed = [this](quic::ConnectionId, const quic::CloseInfo& info) { closes_.push_back(info); };
    server_ = std::make_unique<quic::Server>(executor,
                                             quic::ServerOptions{.cert = options_.cert,
                                                                 .key = options_.key,
                                                                 .alpn = options_.alpn,
                                                                 .idle_timeout = options_.idle_timeout,
                                                                 .port = options_.port},
                                             std::move(handlers));
}

std::string QuicRelay::url() const { return "quic://127.0.0.1:" + std::to_string(server_->local_endpoint().port()); }
udp::endpoint QuicRelay::local_endpoint() const { return server_->local_endpoint(); }

QuicRelay::Session* QuicRelay::find(quic::ConnectionId id) {
    for (auto& s : sessions_) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

void QuicRelay::on_data(quic::ConnectionId id, std::int64_t stream_id, std::string_view data) {
    Session* session = find(id);
    if (!session) return;
    // Whichever stream delivers data first becomes the control stream; data on any other stream is
    // dropped.
    if (session->control_stream < 0) session->control_stream = stream_id;
    if (stream_id != session->control_stream) return;  // the relay protocol has one client stream
    session->control.append(data);
    const auto first_end = session->control.find('\n');
    // Answers once per session, as soon as the buffer holds a line feed. The reply goes on the
    // same stream without ending it.
    if (first_end != std::string::npos && !session->answered && options_.auth_reply) {
        session->answered = true;
        server_->write_stream(id, stream_id, *options_.auth_reply, false);
    }
    // The session index comes from pointer arithmetic on sessions_. lines() re-splits the whole
    // buffer on every chunk, so a trailing partial line counts only once its line feed arrives.
    for (const auto& line : lines(static_cast<std::size_t>(session - sessions_.data()))) {
        if (line.find("\"action\":\"subscribe\"") != std::string::npos ||
            line.find("\"action\":\"subscribe_l1\"") != std::string::npos) {
            session->subscribed = true;
        }
    }
}

std::vector<std::string> QuicRelay::lines(std::size_t index) const {
    std::vector<std::string> out;
    const auto& bytes = sessions_.at(index).control;
    std::size_t start = 0;
    // Example: "a\nb\nc" yields "a" and "b", and "c" is left out until a line feed follows it. Two
    // adjacent line feeds yield an empty string.
    for (auto end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', start)) {
        out.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::size_t QuicRelay::subscriptions() const {
    std::size_t n = 0;
    for (const auto& s : sessions_) n += s.subscribed ? 1 : 0;
    return n;
}

bool QuicRelay::send_datagram(std::string_view payload) {
    // The empty check comes first, so size() - 1 is not computed when there are no sessions.
    return !sessions_.empty() && send_datagram_on(sessions_.size() - 1, payload);
}

std::optional<quic::DatagramStats> QuicRelay::datagram_stats() const {
    if (sessions_.empty()) return std::nullopt;
    return datagram_stats_on(sessions_.size() - 1);
}

bool QuicRelay::send_datagram_on(std::size_t index, std::string_view payload) {
    return index < sessions_.size() && server_->send_datagram(sessions_[index].id, payload);
}

std::optional<quic::DatagramStats> QuicRelay::datagram_stats_on(std::size_t index) const {
    if (index >= sessions_.size()) return std::nullopt;
    return server_->datagram_stats(sessions_[index].id);
}

bool QuicRelay::send_stream(std::string_view bytes, bool fin) {
    if (sessions_.empty()) return false;
    // Opens a new unidirectional stream on each call. Returns false when the server gives no
    // stream id or the write fails.
    auto stream = server_->open_uni_stream(sessions_.back().id);
    return stream && server_->write_stream(sessions_.back().id, *stream, bytes, fin);
}

bool QuicRelay::send_stream_message(std::string_view payload) {
    return send_stream(envelopes::length_prefixed(payload), true);
}

void QuicRelay::close(std::uint64_t code, std::string_view reason) {
    if (!sessions_.empty()) server_->close_connection(sessions_.back().id, code, reason);
}

// Stops the server as a whole, which affects every connection and not only the latest one.
void QuicRelay::go_away() { server_->stop(); }

}  // namespace orlo_peers
