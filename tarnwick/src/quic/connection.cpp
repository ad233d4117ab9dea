/*
 * A client QUIC connection built on ngtcp2 and GnuTLS. Connection::start opens a UDP socket, sets
 * up the TLS session and the ngtcp2 client, then spawns a receive loop and a timer loop that share
 * one ConnectionState with every handle. ngtcp2 callbacks record the handshake, stream data,
 * peer-opened unidirectional streams, resets, acknowledgements and datagrams into that state, and
 * wake waiters through its events notifier or a stream's own notifier. Connection and Stream
 * handles read what the callbacks buffered through non-blocking try_ methods, and the awaitable
 * variants loop on those. Reading returns flow-control credit, and releasing a Stream returns
 * unread credit and ends its directions.
 */
#include <tarnwick/quic/connection.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quic/connection_state.hpp"
#include "quic/io.hpp"
#include "quic/tls.hpp"
#include "quic/transport.hpp"

namespace tarnwick::quic {

namespace {

using detail::ConnectionState;
using detail::StreamState;

using detail::kMaxConnectionWindow;
using detail::kMaxStreamWindow;
// Datagrams waiting for the application; beyond this the oldest are dropped (they are unreliable).
constexpr std::size_t kDatagramBuffer = 1u << 20;
// A writer waits while more than this much of its stream is unacknowledged.
constexpr std::uint64_t kSendHighWater = 1u << 20;

// user_data is the ConnectionState pointer given to ngtcp2_conn_client_new and to conn_ref, so
// every callback reaches the same state.
ConnectionState& state_of(void* user_data) { return *static_cast<ConnectionState*>(user_data); }

// Accepts the handshake only if the server chose exactly the requested ALPN. A mismatch stores the
// reason and returns a callback failure, so ngtcp2 fails the packet being processed.
int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& self = state_of(user_data);
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(self.session.get(), &selected) != GNUTLS_E_SUCCESS ||
        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != self.alpn) {
        self.handshake_error =
            fmt::format("TLS handshake failed: server did not select the protocol \"{}\"", self.alpn);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Wakes handshake(), open_bidi_stream() and any loop that polls established() on the events
    // notifier.
    self.handshake_done = true;
    self.events.notify_all();
    return 0;
}

int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
    auto& self = state_of(user_data);
    auto it = self.streams.find(stream_id);
    // Streams that are unknown, released or reset are skipped, but their connection credit is
    // still returned.
    if (it == self.streams.end() || it->second->read_stopped || it->second->reset_code) {
        // Nobody will read these bytes: give the connection-level credit back at once.
        ngtcp2_conn_extend_max_offset(conn, datalen);
        return 0;
    }
    auto& stream = *it->second;
    // Once every buffered byte has been read, the buffer is emptied before appending, so it does
    // not keep growing from one message to the next.
    if (stream.rpos > 0 && stream.rpos == stream.rbuf.size()) {
        stream.rbuf.clear();
        stream.rpos = 0;
    }
    stream.rbuf.append(reinterpret_cast<const char*>(data), datalen);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin_received = true;
    // Wakes readers blocked on this stream's readiness, such as read_some.
    stream.notify.notify_all();
    // A select loop over the peer's streams waits on the connection's events alone.
    if (!stream.can_send) self.events.notify_all();
    return 0;
}

// Each peer stream is counted in peer_streams_opened, which stats() reports for comparison with
// peer_streams_granted. It is registered for later callbacks and queued in incoming_uni until
// try_accept_uni_stream takes it.
int on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    auto& self = state_of(user_data);
    // Only the peer's unidirectional streams reach here: we allow it no bidirectional ones.
    auto stream = std::make_shared<StreamState>(stream_id, false);
    ++self.peer_streams_opened;
    self.streams.emplace(stream_id, stream);
    self.incoming_uni.push_back(std::move(stream));
    self.events.notify_all();
    return 0;
}

// The StreamState outlives its removal from the map through the shared pointers held by Stream
// handles or incoming_uni. Readers see `closed` once the buffered bytes are gone.
int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
    auto& self = state_of(user_data);
    auto it = self.streams.find(stream_id);
    // A peer stream missing from the map has already been handed back by return_uni_credit.
    if (it == self.streams.end()) return 0;
    auto stream = it->second;
    self.streams.erase(it);
    // A peer stream's slot is not handed back here: the application may not have taken the
    // stream yet, and until it has, the stream counts against the peer's limit.
    stream->closed = true;
    stream->notify.notify_all();
    if (!stream->can_send) self.events.notify_all();
    return 0;
}

// Records the peer's error code, which try_read_some reports. Unread bytes are thrown away, since
// a reset stream's data is not delivered.
int on_stream_reset(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code,
                    void* user_data, void*) {
    auto& self = state_of(user_data);
    auto it = self.streams.find(stream_id);
    if (it == self.streams.end()) return 0;
    auto& stream = *it->second;
    stream.reset_code = app_error_code;
    // Buffered bytes will never be read: return their credit.
    if (const auto unread = stream.available(); unread > 0) ngtcp2_conn_extend_max_offset(conn, unread);
    stream.rbuf.clear();
    stream.rpos = 0;
    stream.notify.notify_all();
    if (!stream.can_send) self.events.notify_all();
    return 0;
}

// The recorded code makes write_all and finish fail, and the notify wakes a writer blocked on the
// high-water mark.
int on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code, void* user_data, void*) {
    auto& self = state_of(user_data);
    auto it = self.streams.find(stream_id);
    if (it == self.streams.end()) return 0;
    it->second->stop_sending_code = app_error_code;
    it->second->notify.notify_all();
    return 0;
}

// Passes the acknowledged range to note_acked and wakes write_all, which waits on this notifier
// while too much is unacknowledged.
int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen,
                                void* user_data, void*) {
    auto& self = state_of(user_data);
    auto it = self.streams.find(stream_id);
    if (it == self.streams.end()) return 0;
    auto& stream = *it->second;
    detail::note_acked(stream, offset, datalen);
    stream.notify.notify_all();
    return 0;
}

int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen, void* user_data) {
    auto& self = state_of(user_data);
    self.datagrams.push(data, datalen);
    while (self.datagrams.bytes() > kDatagramBuffer && self.datagrams.size() > 1) self.datagrams.pop();
    self.events.notify_all();
    return 0;
}

// A higher bidirectional stream limit from the peer wakes open_bidi_stream, which waits on events
// after NGTCP2_ERR_STREAM_ID_BLOCKED.
int on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    state_of(user_data).events.notify_all();
    return 0;
}

// ngtcp2's crypto callbacks find the connection through the conn_ref that set_up_tls points at
// this state.
ngtcp2_conn* conn_from_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionState*>(ref->user_data)->conn; }

Error closed_error(const ConnectionState& self) { return Error{self.close_reason}; }

/// The UDP socket of a client connection: any local address of the remote's family, a port of
/// the system's choosing, non-blocking, with a large receive buffer where the system allows one.
Result<void> open_socket(ConnectionState& self) {
    boost::system::error_code ec;
    const auto protocol = self.remote.protocol();
    self.socket.open(protocol, ec);
    if (!ec) {
        const auto any = protocol == udp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                               : asio::ip::address(asio::ip::address_v6::any());
        self.socket.bind(udp::endpoint(any, 0), ec);
    }
    if (!ec) self.socket.non_blocking(true, ec);
    if (ec) return Error{fmt::format("Failed to create QUIC endpoint: {}", ec.message())};
    // A 4 MiB request whose failure is ignored: the next call overwrites ec.
    self.socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);  // best effort
    // The bound local endpoint is needed for the ngtcp2 path built in create_client_connection.
    self.local = self.socket.local_endpoint(ec);
    if (ec) return Error{fmt::format("Failed to create QUIC endpoint: {}", ec.message())};
    return ok();
}

/// The client's credentials and TLS session, with the reference ngtcp2's crypto callbacks use to
/// find the connection again.
Result<void> set_up_tls(ConnectionState& self) {
    auto credentials = detail::shared_client_credentials();
    if (!credentials) return std::move(credentials).error();
    self.credentials = std::move(*credentials);
    // conn_ref must point at the state before the session is made, since make_client_session
    // receives its address. The state sits in a shared_ptr, so that address stays fixed.
    self.conn_ref.get_conn = conn_from_ref;
    self.conn_ref.user_data = &self;
    auto session = detail::make_client_session(self.credentials.get(), self.alpn, self.server_name, &self.conn_ref);
    if (!session) return std::move(session).error();
    self.session = std::move(*session);
    return ok();
}

ngtcp2_callbacks client_callbacks() {
    ngtcp2_callbacks callbacks{};
    // Initial, crypto and retry handling come from ngtcp2's crypto helper library. The rest map
    // connection events into ConnectionState.
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    detail::use_crypto_callbacks(callbacks);
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.rand = detail::on_rand;
    callbacks.get_new_connection_id = detail::on_get_new_connection_id;
    callbacks.handshake_completed = on_handshake_completed;
    callbacks.recv_stream_data = on_recv_stream_data;
    callbacks.stream_open = on_stream_open;
    callbacks.stream_close = on_stream_close;
    callbacks.stream_reset = on_stream_reset;
    callbacks.stream_stop_sending = on_stream_stop_sending;
    callbacks.acked_stream_data_offset = on_acked_stream_data_offset;
    callbacks.recv_datagram = on_recv_datagram;
    callbacks.extend_max_local_streams_bidi = on_extend_max_local_streams_bidi;
    return callbacks;
}

ngtcp2_settings client_settings() {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // The initial timestamp uses the same clock as the receive loop's packet times, and the two
    // window settings cap ngtcp2's flow-control windows.
    settings.initial_ts = detail::timestamp();
    settings.max_window = kMaxConnectionWindow;
    settings.max_stream_window = kMaxStreamWindow;
    return settings;
}

/// The ngtcp2 client connection on the socket's path, with random connection ids, driving the
/// TLS session.
Result<void> create_client_connection(ConnectionState& self, std::chrono::milliseconds idle_timeout) {
    const ngtcp2_callbacks callbacks = client_callbacks();
    const ngtcp2_settings settings = client_settings();
    // The transport parameters let the peer open only peer_streams_granted unidirectional streams
    // at first.
    ngtcp2_transport_params params = detail::client_transport_params(self.peer_streams_granted, idle_timeout);
    // Tell the peer the largest packet the receive loop can take whole: a receive buffer holds
    // one packet, kMaxReceivedPacket bytes, unless the kernel joins packets (GRO), and then 64 KB.
    if (!detail::enable_receive_coalescing(self.socket.native_handle()))
        params.max_udp_payload_size = detail::kMaxReceivedPacket;

    ngtcp2_cid dcid{}, scid{};
    if (!detail::random_cid(dcid) || !detail::random_cid(scid)) {
        return Error{"Failed to create QUIC connection: no randomness"};
    }
    const ngtcp2_path path = detail::path_between(self.local, self.remote);
    if (int rv = ngtcp2_conn_client_new(&self.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                        &params, nullptr, &self);
        rv != 0) {
        // Leaves conn null after a failed create, so no handle to a half-built connection remains.
        self.conn = nullptr;
        return Error{fmt::format("Failed to create QUIC connection: {}", ngtcp2_strerror(rv))};
    }
    // From here, ngtcp2 feeds handshake data to and from this GnuTLS session itself.
    ngtcp2_conn_set_tls_native_handle(self.conn, self.session.get());
    return ok();
}

/// The socket's receive loop and the expiry timer's loop; each keeps the state alive until the
/// connection ends.
void start_io_loops(const std::shared_ptr<ConnectionState>& self) {
    asio::co_spawn(self->executor,
                   detail::receive_loop(
                       self->socket, [self] { return self->terminated; },
                       [self](const std::uint8_t* data, std::size_t size, const udp::endpoint& from, std::uint64_t ts) {
                           // Each received packet goes to on_packet, and flush after a batch sends
                           // whatever the packets produced, such as acknowledgements.
                           self->on_packet(data, size, from, ts);
                       },
                       [self] { self->flush(); }, &self->coalesced_receives),
                   asio::detached);
    asio::co_spawn(self->executor,
                   detail::timer_loop(
                       self->timer, [self] { return self->terminated; }, [self] { self->on_timer(); }),
                   asio::detached);
}

}  // namespace

// ---- Connection ---------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
// A moved-from Connection holds no state, so its destructor closes nothing.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The connection held before the assignment is closed with application code 0 before it is
        // replaced.
        if (state_) close(0, "");
        state_ = std::move(other.state_);
    }
    return *this;
}
// Closing ends the connection, but the state stays alive while the I/O loops still hold it.
Connection::~Connection() {
    if (state_) close(0, "");
}

Result<Connection> Connection::start(const asio::any_io_executor& executor, const udp::endpoint& remote,
                                     const ClientOptions& options) {
    auto self = std::make_shared<ConnectionState>(executor);
    self->remote = remote;
    self->server_name = options.server_name;
    self->alpn = options.alpn;
    self->peer_stream_limit = options.peer_stream_limit;
    self->final_grant = options.final_grant;
    // The first grant is at most one batch. For example, a peer_stream_limit below
    // kPeerUniStreamsAtOnce grants the whole limit at once, so renewal_due() is true from the
    // start.
    self->peer_streams_granted = std::min(kPeerUniStreamsAtOnce, options.peer_stream_limit);

    // Order matters: the socket's local endpoint and the TLS session must both exist before the
    // ngtcp2 connection is created.
    if (auto opened = open_socket(*self); !opened) return opened.error();
    if (auto tls = set_up_tls(*self); !tls) return tls.error();
    if (auto created = create_client_connection(*self, options.idle_timeout); !created) return created.error();
    start_io_loops(self);
    // The loops are running before the first flush, so the server's reply to the Initial packet is
    // received.
    self->flush();  // the Initial packet
    return Connection(std::move(self));
}

asio::awaitable<Result<void>> Connection::handshake() {
    auto self = state_;
    for (;;) {
        if (self->handshake_done) co_return ok();
        if (self->terminated) co_return closed_error(*self);
        co_await rt::wait_any(self->events);
    }
}

// True once the grants reach the limit, meaning the peer will get no more streams on this
// connection. A handle without state gives false.
bool Connection::renewal_due() const noexcept {
    return state_ && state_->peer_streams_granted >= state_->peer_stream_limit;
}

ConnectionStats Connection::stats() const {
    ConnectionStats out;
    if (!state_) return out;
    const auto& self = *state_;
    out.peer_streams_opened = self.peer_streams_opened;
    out.peer_streams_granted = self.peer_streams_granted;
    out.queued_streams = self.incoming_uni.size();
    // Queued streams already closed are gone from the map, so they are added separately, and none
    // is counted twice.
    for (const auto& [id, stream] : self.streams) out.buffered_stream_bytes += stream->available();
    for (const auto& stream : self.incoming_uni) {
        if (!self.streams.contains(stream->id)) out.buffered_stream_bytes += stream->available();
    }
    out.queued_datagrams = self.datagrams.size();
    out.queued_datagram_bytes = self.datagrams.bytes();
    out.coalesced_receives = self.coalesced_receives;
    return out;
}

bool Connection::established() const noexcept { return state_ && state_->handshake_done && !state_->terminated; }
bool Connection::closed() const noexcept { return !state_ || state_->terminated; }
std::string Connection::close_reason() const { return state_ ? state_->close_reason : std::string("closed"); }
// Dereferences the state, so it must not be called on a moved-from Connection.
rt::Notify& Connection::events() noexcept { return state_->events; }
udp::endpoint Connection::local_endpoint() const { return state_->local; }
udp::endpoint Connection::remote_endpoint() const { return state_->remote; }

asio::awaitable<Result<Stream>> Connection::open_bidi_stream() {
    auto self = state_;
    for (;;) {
        if (self->terminated) co_return closed_error(*self);
        if (self->handshake_done) {
            std::int64_t id = -1;
            // Needs a completed handshake. A blocked stream id waits for the peer to raise its
            // limit, and any other error is returned.
            const int rv = ngtcp2_conn_open_bidi_stream(self->conn, &id, nullptr);
            if (rv == 0) {
                auto stream = std::make_shared<StreamState>(id, true);
                self->streams.emplace(id, stream);
                co_return Stream(self, std::move(stream));
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
                co_return Error{fmt::format("Failed to open QUIC stream: {}", ngtcp2_strerror(rv))};
            }
        }
        co_await rt::wait_any(self->events);
    }
}

std::optional<std::string> Connection::try_receive_datagram() {
    if (!state_ || state_->datagrams.empty()) return std::nullopt;
    const auto front = state_->datagrams.front();
    // Copies the front datagram into a string before popping it from the queue.
    std::optional<std::string> datagram(std::in_place, reinterpret_cast<const char*>(front.data()), front.size());
    state_->datagrams.pop();
    return datagram;
}

// Each datagram is popped after take sees it, so the span is valid only during the call. The count
// includes the one that stopped the loop: if take returns false on the third datagram, 3 are
// returned and 3 are gone.
std::size_t Connection::receive_datagrams(const std::function<bool(std::span<const std::uint8_t>)>& take) {
    if (!state_) return 0;
    auto& queue = state_->datagrams;
    std::size_t handed = 0;
    while (!queue.empty()) {
        ++handed;
        const bool more = take(queue.front());
        queue.pop();
        if (!more) break;
    }
    return handed;
}

std::optional<Stream> Connection::try_accept_uni_stream() {
    if (!state_ || state_->incoming_uni.empty()) return std::nullopt;
    auto stream = std::move(state_->incoming_uni.front());
    state_->incoming_uni.pop_front();
    return Stream(state_, std::move(stream));
}

asio::awaitable<Result<std::string>> Connection::receive_datagram() {
    auto self = state_;
    for (;;) {
        if (auto datagram = try_receive_datagram()) co_return std::move(*datagram);
        if (self->terminated) co_return closed_error(*self);
        co_await rt::wait_any(self->events);
    }
}

asio::awaitable<Result<Stream>> Connection::accept_uni_stream() {
    auto self = state_;
    for (;;) {
        if (auto stream = try_accept_uni_stream()) co_return std::move(*stream);
        if (self->terminated) co_return closed_error(*self);
        co_await rt::wait_any(self->events);
    }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    // Does nothing once the connection has terminated. close_with sends the application close and
    // sets the reason to "closed".
    if (!state_ || state_->terminated) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    state_->close_with(error, "closed");
}

// ---- Stream -------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<detail::ConnectionState> conn, std::shared_ptr<detail::StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}
Stream::Stream(Stream&& other) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        release();
        conn_ = std::move(other.conn_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}
Stream::~Stream() { release(); }

std::int64_t Stream::id() const noexcept { return stream_ ? stream_->id : -1; }

void Stream::release() noexcept {
    if (!stream_ || !conn_) return;
    auto& s = *stream_;
    auto& c = *conn_;
    // Unread bytes are dropped, and their connection credit is returned below while ngtcp2 still
    // exists.
    const std::size_t unread = s.available();
    s.rbuf.clear();
    s.rpos = 0;
    if (!c.terminated && c.conn) {
        if (unread > 0) ngtcp2_conn_extend_max_offset(c.conn, unread);
        if (!s.closed) {
            // Asks the peer to stop sending unless the stream already ended on the receive side.
            if (!s.fin_received && !s.reset_code && !s.read_stopped) {
                (void)ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
            }
            // A sending side that is still open gets a FIN queued rather than a reset.
            if (s.can_send && !s.fin_queued && !s.write_reset && !s.stop_sending_code) {
                s.fin_queued = true;
                c.mark_pending(s);
            }
        }
        // This returns the peer's stream slot, which on_stream_close leaves for the application to
        // hand back.
        c.return_uni_credit(s);
        c.schedule_flush();
    }
    // Marking it read_stopped makes on_recv_stream_data return the credit for any late data
    // straight away.
    s.read_stopped = true;
    stream_.reset();
    conn_.reset();
}

asio::awaitable<Result<void>> Stream::write_all(std::string_view data) {
    // Local copies keep the connection and stream states alive while the coroutine is suspended,
    // even if the handle is moved or destroyed.
    auto conn = conn_;
    auto stream = stream_;
    if (!stream) co_return Error{"stream is not open"};
    auto check = [&]() -> std::optional<Error> {
        if (conn->terminated) return Error{"connection lost: " + conn->close_reason};
        if (stream->stop_sending_code)
            return Error{fmt::format("sending stopped by peer: error {}", *stream->stop_sending_code)};
        // A stream closed with bytes still unacknowledged has lost them, which counts as a reset.
        if (stream->write_reset || (stream->closed && stream->acked < stream->queued_end)) return Error{"stream reset"};
        return std::nullopt;
    };
    if (auto error = check()) co_return *error;
    if (!stream->can_send) co_return Error{"stream is receive-only"};
    if (stream->fin_queued) co_return Error{"stream already finished"};
    if (!data.empty()) {
        detail::queue_bytes(*stream, data);
        conn->mark_pending(*stream);
        conn->schedule_flush();
    }
    // Returns once at most 1 MiB is unacknowledged. For example, with 1.5 MiB queued and nothing
    // acknowledged, it waits until 0.5 MiB is acknowledged. Empty data skips the queueing but
    // still waits here.
    while (stream->queued_end - stream->acked > kSendHighWater) {
        co_await rt::wait_any(stream->notify);
        if (auto error = check()) co_return *error;
    }
    co_return ok();
}

Result<void> Stream::finish() {
    if (!stream_) return Error{"stream is not open"};
    if (conn_->terminated) return Error{"connection lost: " + conn_->close_reason};
    if (!stream_->can_send) return Error{"stream is receive-only"};
    // Finishing twice succeeds without doing anything more.
    if (stream_->fin_queued) return ok();
    if (stream_->stop_sending_code)
        return Error{fmt::format("sending stopped by peer: error {}", *stream_->stop_sending_code)};
    stream_->fin_queued = true;
    conn_->mark_pending(*stream_);
    conn_->schedule_flush();
    return ok();
}

// Returns nullopt when there is nothing yet, meaning the caller waits on readiness(); 0 bytes
// means the peer's FIN. Buffered bytes are delivered before any end is reported.
std::optional<Result<std::size_t>> Stream::try_read_some(std::span<std::uint8_t> out) {
    if (!stream_) return Result<std::size_t>(Error{"stream is not open"});
    auto& s = *stream_;
    auto& c = *conn_;
    if (out.empty()) return Result<std::size_t>(std::size_t{0});
    if (const auto available = s.available(); available > 0) {
        const std::size_t n = std::min(available, out.size());
        std::memcpy(out.data(), s.rbuf.data() + s.rpos, n);
        s.rpos += n;
        if (s.rpos == s.rbuf.size()) {
            s.rbuf.clear();
            s.rpos = 0;
        } else if (s.rpos > (64u << 10) && s.rpos * 2 > s.rbuf.size()) {
            s.rbuf.erase(0, s.rpos);
            s.rpos = 0;
        }
        // Gives the read bytes' flow-control credit back to the peer.
        c.consume(s, n);
        return Result<std::size_t>(n);
    }
    // The stream's slot goes back to the peer once the reset or FIN has been seen, since no more
    // data can come.
    if (s.reset_code) {
        c.return_uni_credit(s);
        return Result<std::size_t>(Error{fmt::format("stream reset by peer: error {}", *s.reset_code)});
    }
    if (s.fin_received) {
        c.return_uni_credit(s);
        return Result<std::size_t>(std::size_t{0});
    }
    if (c.terminated) return Result<std::size_t>(Error{"connection lost: " + c.close_reason});
    if (s.closed || s.read_stopped) return Result<std::size_t>(Error{"stream closed"});
    return std::nullopt;
}

rt::Notify& Stream::readiness() noexcept { return stream_->notify; }

// The unread bytes, left in place. The span lasts only until the next read or the next data
// callback changes the buffer.
std::span<const std::uint8_t> Stream::peek() const noexcept {
    if (!stream_) return {};
    const auto& s = *stream_;
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.rbuf.data()) + s.rpos,
                                         s.rbuf.size() - s.rpos);
}

bool Stream::at_end() const noexcept {
    if (!stream_) return true;
    const auto& s = *stream_;
    // Counts a stream as ended once no further bytes can arrive, although bytes may still be
    // buffered.
    return s.fin_received || s.reset_code.has_value() || s.closed || s.read_stopped || conn_->terminated;
}

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
    auto keep_conn = conn_;
    auto keep_stream = stream_;
    for (;;) {
        if (auto r = try_read_some(out)) co_return std::move(*r);
        // Waits on the stream's own notifier, which data, FIN, reset and close callbacks all
        // signal.
        co_await rt::wait_any(keep_stream->notify);
    }
}

asio::awaitable<Result<void>> Stream::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = co_await read_some(out.subspan(done));
        if (!n) co_return std::move(n).error();
        // A FIN before the span is full is an error that reports how many bytes arrived.
        if (*n == 0) co_return Error{fmt::format("stream finished early ({} bytes read)", done)};
        done += *n;
    }
    co_return ok();
}

void Stream::reset(std::uint64_t code) {
    if (!stream_ || !conn_) return;
    auto& s = *stream_;
    auto& c = *conn_;
    if (!c.terminated && !s.closed) {
        (void)ngtcp2_conn_shutdown_stream(c.conn, s.id, code);
        c.schedule_flush();
    }
    s.write_reset = true;
    s.read_stopped = true;
    // Unread bytes are thrown away, and their credit is returned only while the ngtcp2 connection
    // is alive.
    if (const auto unread = s.available(); unread > 0 && !c.terminated) ngtcp2_conn_extend_max_offset(c.conn, unread);
    s.rbuf.clear();
    s.rpos = 0;
    s.notify.notify_all();
}

}  // namespace tarnwick::quic
