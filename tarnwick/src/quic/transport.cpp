/*
 * Helpers shared by the QUIC client and server around ngtcp2: transport parameters for each end,
 * random bytes and connection IDs from GnuTLS's generator, a path built from two Asio endpoints,
 * writing a connection-close packet, and re-arming a timer from the connection's expiry. None
 * keeps state of its own; the timer helpers act on the caller's timer and connection.
 */
#include "quic/transport.hpp"

#include <algorithm>

#include <gnutls/crypto.h>

#include "quic/io.hpp"

namespace tarnwick::quic::detail {

// The client lets its peer open no bidirectional streams and only peer_uni_streams unidirectional
// ones; bidi_local sizes the window of streams the client opens itself.
ngtcp2_transport_params client_transport_params(std::uint64_t peer_uni_streams,
                                                std::chrono::milliseconds idle_timeout) {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = peer_uni_streams;
    // ngtcp2 counts durations in nanoseconds: 30000 ms becomes 30000 * NGTCP2_MILLISECONDS.
    params.max_idle_timeout = static_cast<ngtcp2_duration>(idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = kMaxDatagramFrame;
    return params;
}

ngtcp2_transport_params server_transport_params(std::chrono::milliseconds idle_timeout,
                                                const ngtcp2_cid& original_dcid) {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    // The server accepts bidirectional streams from the client and no unidirectional ones.
    params.initial_max_streams_bidi = kServerPeerBidiStreams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = kMaxDatagramFrame;
    // Echoes the destination CID of the client's first Initial, which the client checks against
    // what it sent.
    params.original_dcid = original_dcid;
    return params;
}

bool fill_random(std::span<std::uint8_t> out) noexcept {
    return gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) == 0;
}

bool random_cid(ngtcp2_cid& cid, std::size_t length) noexcept {
    // Lengths above NGTCP2_MAX_CIDLEN are clamped: 32 gives a 20-byte ID.
    cid.datalen = std::min<std::size_t>(length, NGTCP2_MAX_CIDLEN);
    return fill_random(std::span(cid.data, cid.datalen));
}

void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    if (!fill_random(std::span(dest, length))) std::fill_n(dest, length, std::uint8_t{0});
}

// A failure of either random fill is returned as a callback failure, which ngtcp2 treats as fatal
// for the connection.
int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    if (!random_cid(*cid, cidlen)) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (!fill_random(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN))) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

// ngtcp2_addr_init stores pointers into the endpoints' storage, so both endpoints must outlive any
// use of the path.
ngtcp2_path path_between(const boost::asio::ip::udp::endpoint& local, const boost::asio::ip::udp::endpoint& remote) {
    ngtcp2_path path{};
    ngtcp2_addr_init(&path.local, const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data())),
                     static_cast<ngtcp2_socklen>(local.size()));
    ngtcp2_addr_init(&path.remote,
                     const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data())),
                     static_cast<ngtcp2_socklen>(remote.size()));
    return path;
}

std::size_t write_close_packet(ngtcp2_conn* conn, const ngtcp2_connection_close_error& error,
                               std::span<std::uint8_t> out) {
    // Returning 0 means nothing to send: no connection, or one already closing or draining.
    if (!conn || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // The path ngtcp2 writes into ps is not used.
    const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, out.data(), out.size(), &error, timestamp());
    // Both errors (negative) and an empty write map to 0.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool expiry_needs_rearm(boost::asio::steady_timer::time_point armed, boost::asio::steady_timer::time_point when,
                        boost::asio::steady_timer::time_point now) {
    // An earlier deadline always re-arms; a later one re-arms only when the armed expiry is within
    // kLazyRearmHorizon of now or already past, otherwise the earlier expiry is left in place.
    if (when == armed) return false;
    return when < armed || armed - now <= kLazyRearmHorizon;
}

void rearm_timer(boost::asio::steady_timer& timer, ngtcp2_conn* conn) {
    const auto when = expiry_time(ngtcp2_conn_get_expiry(conn));
    if (expiry_needs_rearm(timer.expiry(), when, boost::asio::steady_timer::clock_type::now())) timer.expires_at(when);
}

}  // namespace tarnwick::quic::detail
