#include "quic/connection_state.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <boost/asio/post.hpp>

#include "quic/transport.hpp"

namespace tarnwick::quic::detail {

namespace {

std::string transport_error_text(std::uint64_t code, const std::string& reason) {
    std::string text;
    if (code >= 0x100 && code <= 0x1ff) {
        const int alert = static_cast<int>(code - 0x100);
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        text = fmt::format("TLS alert {} ({})", alert, name ? name : "unknown");
    } else if (code == 0) {
        text = "no error";
    } else {
        text = fmt::format("transport error 0x{:x}", code);
    }
    if (!reason.empty()) text += ": " + reason;
    return text;
}

/// Packets one flush may write: ngtcp2's send quantum in full-size packets, at least one.
std::size_t packets_per_flush(ngtcp2_conn* conn) {
    const std::size_t quantum = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / 1200);
    return std::min(kMaxPacketsPerFlush, quantum);
}

using Round = std::vector<std::shared_ptr<StreamState>>;

/// This flush's candidates, in round-robin order. A stream that is blocked by flow control
/// leaves the round but stays pending, so it is retried on the next flush.
Round start_round(ConnectionState& self) {
    Round round;
    for (auto id : self.pending) {
        auto it = self.streams.find(id);
        if (it != self.streams.end() && it->second->has_unsent())
            round.push_back(it->second);
        else if (it != self.streams.end())
            it->second->pending = false;
    }
    return round;
}

/// The stream whose turn it is at `cursor`, or none (a packet of control frames and datagrams
/// only). Streams found with nothing left to send leave the round.
StreamState* take_turn(Round& round, std::size_t& cursor) {
    while (!round.empty()) {
        cursor %= round.size();
        if (round[cursor]->has_unsent()) return round[cursor].get();
        round.erase(round.begin() + static_cast<std::ptrdiff_t>(cursor));
    }
    return nullptr;
}

/// Takes the stream at `cursor` out of this round (ngtcp2 cannot take its data now).
void drop_from_round(Round& round, std::size_t cursor) {
    if (!round.empty()) round.erase(round.begin() + static_cast<std::ptrdiff_t>(cursor % round.size()));
}

/// Keeps pending only what still has something to send, starting after the last served stream.
void keep_pending(ConnectionState& self, std::size_t cursor) {
    std::deque<std::int64_t> still;
    for (auto id : self.pending) {
        auto it = self.streams.find(id);
        if (it == self.streams.end()) continue;
        if (it->second->has_unsent())
            still.push_back(id);
        else
            it->second->pending = false;
    }
    self.pending = std::move(still);
    if (!self.pending.empty()) {
        const auto shift = cursor % self.pending.size();
        std::rotate(self.pending.begin(), self.pending.begin() + static_cast<std::ptrdiff_t>(shift),
                    self.pending.end());
    }
}

}  // namespace

ConnectionState::ConnectionState(const asio::any_io_executor& ex)
    : executor(ex), socket(ex), timer(ex, asio::steady_timer::time_point::max()) {}

ConnectionState::~ConnectionState() {
    if (conn) ngtcp2_conn_del(conn);
}

void ConnectionState::on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from,
                                std::uint64_t ts) {
    if (terminated) return;
    const ngtcp2_path path = path_between(local, from);
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, size, ts);
    if (rv == 0) return;
    switch (rv) {
        case NGTCP2_ERR_DRAINING: terminate(peer_close_text()); return;
        case NGTCP2_ERR_DROP_CONN: terminate("connection dropped"); return;
        case NGTCP2_ERR_DISCARD_PKT: return;
        default: fail(rv); return;
    }
}

void ConnectionState::on_timer() {
    if (terminated) return;
    const int rv = ngtcp2_conn_handle_expiry(conn, timestamp());
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        terminate("timed out");
        return;
    }
    if (rv != 0) {
        fail(rv);
        return;
    }
    flush();
}

void ConnectionState::fail(int liberr) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    std::string reason;
    if (liberr == NGTCP2_ERR_CRYPTO || liberr == NGTCP2_ERR_CALLBACK_FAILURE) {
        const auto alert = ngtcp2_conn_get_tls_alert(conn);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
        reason = !handshake_error.empty() ? handshake_error : describe_tls_failure(session.get(), alert);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
        reason = fmt::format("QUIC error: {}", ngtcp2_strerror(liberr));
    }
    close_with(error, std::move(reason));
}

void ConnectionState::close_with(const ngtcp2_connection_close_error& error, std::string reason) {
    if (terminated) return;
    std::array<std::uint8_t, kMaxPacket> buf{};
    if (const auto n = write_close_packet(conn, error, buf); n > 0) send_packet(buf.data(), n);
    terminate(std::move(reason));
}

void ConnectionState::terminate(std::string reason) {
    if (terminated) return;
    terminated = true;
    close_reason = std::move(reason);
    boost::system::error_code ignored;
    timer.cancel();
    socket.close(ignored);
    events.notify_all();
    notify_all_streams();
}

void ConnectionState::notify_all_streams() {
    for (auto& [id, stream] : streams) stream->notify.notify_all();
    for (auto& stream : incoming_uni) stream->notify.notify_all();
}

std::string ConnectionState::peer_close_text() {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn, &error);
    std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    switch (error.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            if (reason.empty()) return fmt::format("closed by peer: {}", error.error_code);
            return fmt::format("closed by peer: {} (code {})", reason, error.error_code);
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: return "timed out";
        default:
            if (!handshake_done && error.error_code >= 0x100 && error.error_code <= 0x1ff) {
                return "TLS handshake failed: rejected by peer: " + transport_error_text(error.error_code, reason);
            }
            return "aborted by peer: " + transport_error_text(error.error_code, reason);
    }
}

void ConnectionState::send_packet(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ignored;  // a full socket buffer drops the packet; loss recovery resends
    socket.send_to(asio::buffer(data, size), remote, 0, ignored);
}

void ConnectionState::schedule_flush() {
    if (flush_scheduled || terminated) return;
    flush_scheduled = true;
    asio::post(executor, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->flush_scheduled = false;
            self->flush();
        }
    });
}

void ConnectionState::mark_pending(StreamState& stream) {
    if (stream.pending || !stream.has_unsent()) return;
    stream.pending = true;
    pending.push_back(stream.id);
}

void ConnectionState::return_uni_credit(StreamState& stream) {
    if (stream.can_send || stream.uni_credit_returned || terminated || !conn) return;
    stream.uni_credit_returned = true;
    if (peer_streams_granted < peer_stream_limit) {
        const std::uint64_t left = peer_stream_limit - peer_streams_granted;
        const std::uint64_t grant = left <= final_grant ? left : 1;
        peer_streams_granted += grant;
        ngtcp2_conn_extend_max_streams_uni(conn, grant);
    }
    // Nothing more is read from it: stop tracking it here (the handle keeps its own state).
    // Bytes that still arrive for it are credited back by on_recv_stream_data.
    stream.read_stopped = true;
    stream.closed = true;
    streams.erase(stream.id);
    schedule_flush();
}

void ConnectionState::consume(StreamState& stream, std::size_t n) {
    if (terminated || n == 0) return;
    if (!stream.closed) (void)ngtcp2_conn_extend_max_stream_offset(conn, stream.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    schedule_flush();
}

void ConnectionState::flush() {
    if (terminated || !conn) return;
    const auto ts = timestamp();
    auto round = start_round(*this);
    std::size_t cursor = 0;

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t packets = 0;
    const std::size_t max_packets = packets_per_flush(conn);

    for (;;) {
        StreamState* stream = take_turn(round, cursor);
        StreamWrite write = unsent_data(stream, stream ? stream->id : -1);
        ngtcp2_ssize written = -1;
        const auto buf = outgoing.next_slot();
        const auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &written, write.flags,
                                                 write.stream_id, write.vec.data(), write.count, ts);
        if (n < 0) {
            switch (n) {
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND: drop_from_round(round, cursor); continue;
                case NGTCP2_ERR_WRITE_MORE:
                    if (note_written(stream, write, written)) ++cursor;
                    continue;
                default:
                    outgoing.send(socket);
                    fail(static_cast<int>(n));
                    return;
            }
        }
        // The next packet (or the rest of this one) goes to the next stream.
        if (note_written(stream, write, written)) ++cursor;
        if (n == 0) break;
        outgoing.commit(static_cast<std::size_t>(n), remote);
        if (++packets >= max_packets || outgoing.full()) {
            // The send quantum is used up: give other work a turn and carry on right after.
            schedule_flush();
            break;
        }
    }

    outgoing.send(socket);
    keep_pending(*this, cursor);
    // The client does not pace (ngtcp2_conn_update_pkt_tx_time is never called): it sends
    // acknowledgements, stream credit and a few short lines, nothing a pacer is for. A paced
    // connection counts its next send time in every expiry, which woke the timer after each
    // flush (about 2,000 times a second at a million datagrams a second) to find nothing to
    // send; and before a round trip is measured ngtcp2 paces by its 333 ms guess, which held
    // the handshake's Finished and first stream data back for about 27 ms.
    arm_timer();
}

void ConnectionState::arm_timer() {
    if (terminated) return;
    rearm_timer(timer, conn);
}

}  // namespace tarnwick::quic::detail
