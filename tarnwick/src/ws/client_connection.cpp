/*
 * Implements the relay connection for plain and TLS sockets with one class template, which
 * make_connection picks from the URL's tls flag. open must run first: it resolves, connects and
 * sets TCP options, and for TLS it sets SNI and host name checks and does the handshake. upgrade
 * then sends the HTTP upgrade request, checks the answer and hands any bytes that came after it to
 * the frame reader. read empties that reader into batches before it reads the socket again, write
 * sends each payload as one masked frame, and drop cancels resolution and closes the socket.
 */
#include "ws/client_connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <tarnwick/tcp_keepalive.hpp>

namespace tarnwick::ws_client::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::websocket::error;

// Awaited operations complete with a tuple that starts with the error code instead of throwing, so
// every failure comes back as a value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Messages above this are a receive error; the relay's largest (a snapshot) is far smaller.
constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;
// One socket read takes up to this much; at a megabyte a second of small frames that is a
// few hundred messages per read.
constexpr std::size_t kReadSize = 64 * 1024;
// Caps the server's upgrade response header; a larger header makes async_read_header fail, and
// open returns that error.
constexpr std::uint32_t kHandshakeHeaderLimit = 16 * 1024;
// Appended to the client key before hashing in expected_accept.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

using PlainStream = tcp::socket;
using TlsStream = ssl::stream<tcp::socket>;

// True when host parses as an IPv4 or IPv6 address; open uses it to keep address literals out of
// SNI.
bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::string base64(const unsigned char* data, std::size_t size) {
    // Base64 turns every 3 bytes into 4 characters, rounded up: 16 bytes give 4 * 6 = 24
    // characters and 20 bytes give 28.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    // Trims the string to the count EVP_EncodeBlock returns, which leaves out its terminator.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

/// The Sec-WebSocket-Key: 16 random bytes, base64.
std::string make_key() {
    std::array<unsigned char, 16> nonce{};
    RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
    return base64(nonce.data(), nonce.size());
}

/// What the server must answer in Sec-WebSocket-Accept for `key`.
std::string expected_accept(const std::string& key) {
    const std::string input = key + std::string(kAcceptGuid);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // SHA-1 gives 20 bytes, so the expected accept value is 28 characters, and it is compared with
    // the server's header as a whole string.
    EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
    return base64(digest.data(), size);
}

template <class Fields>
bool has_token(const Fields& fields, http::field name, std::string_view token) {
    // A missing field reads as empty, so the token check then fails.
    const auto value = fields[name];
    // token_list splits the comma list and compares case-insensitively, so an answer of
    // "keep-alive, Upgrade" passes the check for "upgrade".
    return http::token_list(value).exists(beast::string_view(token.data(), token.size()));
}

template <class Stream>
class SocketConnection final : public Connection {
public:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    // tls_ is declared, and so built, before stream_, and make_stream dereferences it for TLS; a
    // plain stream gets null and never uses it.
    SocketConnection(const asio::any_io_executor& executor, RelayUrl url, std::shared_ptr<ssl::context> tls)
        : url_(std::move(url)),
          tls_(std::move(tls)),
          resolver_(executor),
          stream_(make_stream(executor, tls_.get())),
          reader_(ws_frame::Role::client, kMaxMessageSize) {}

    asio::awaitable<error_code> open() override {
        auto [resolve_error, endpoints] = co_await resolver_.async_resolve(url_.host, url_.port, use_tuple);
        if (resolve_error) co_return resolve_error;
        // async_connect tries the resolved endpoints in turn and fails only if none of them
        // connects.
        auto [connect_error, endpoint] = co_await asio::async_connect(socket(), endpoints, use_tuple);
        (void)endpoint;
        if (connect_error) co_return connect_error;
        error_code ec;
        // Turns off Nagle so small frames such as pongs go out at once; a failure is ignored
        // because ec is not checked.
        socket().set_option(tcp::no_delay(true), ec);
        // A relay that vanishes without closing is noticed by the probes; best effort like no_delay.
        (void)enable_tcp_keepalive(socket().native_handle());

        if constexpr (kTls) {
            // SNI carries names only, never address literals.
            if (!is_ip_literal(url_.host) && !SSL_set_tlsext_host_name(stream_.native_handle(), url_.host.c_str())) {
                // SSL_set_tlsext_host_name returns 0 on failure; the code at the head of the
                // OpenSSL error queue becomes the error, in asio's SSL category.
                co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
            }
            // Verification has to be set before the handshake: verify_peer makes the handshake
            // fail on a chain the context rejects, and the callback also checks the certificate
            // against url_.host.
            stream_.set_verify_mode(ssl::verify_peer, ec);
            if (ec) co_return ec;
            stream_.set_verify_callback(ssl::host_name_verification(url_.host), ec);
            if (ec) co_return ec;
            auto [handshake_error] = co_await stream_.async_handshake(ssl::stream_base::client, use_tuple);
            if (handshake_error) co_return handshake_error;
        }
        // upgrade runs over stream_, so with TLS the HTTP exchange is encrypted too.
        co_return co_await upgrade();
    }

    asio::awaitable<void> read(Batch& batch) override {
        for (;;) {
            // Messages already buffered are handed out first, so the socket is read only when no
            // complete message is waiting; a partial frame leads to another loop.
            take_buffered(batch);
            if (!batch.items.empty() || batch.error) co_return;
            // room is writable space in the reader's buffer; commit(size) counts the bytes the
            // read actually put there.
            auto room = reader_.prepare(kReadSize);
            auto [read_error, size] =
                co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
            // Any read error, such as end of stream or the cancel from drop, goes into the batch
            // and ends the connection.
            if (read_error) {
                batch.error = read_error;
                co_return;
            }
            reader_.commit(size);
        }
    }

    asio::awaitable<error_code> write(ws_frame::Opcode opcode, std::span<const std::uint8_t> payload) override {
        // A client frame must be masked, here with a fresh random key for each frame.
        std::array<std::uint8_t, 4> mask{};
        RAND_bytes(mask.data(), static_cast<int>(mask.size()));
        std::vector<std::uint8_t> frame;
        // 14 bytes cover the largest header: 2 base bytes, 8 bytes of extended length and 4 bytes
        // of mask.
        frame.reserve(payload.size() + 14);
        ws_frame::append_frame(frame, opcode, payload, mask.data());
        auto [write_error, size] = co_await asio::async_write(stream_, asio::buffer(frame), use_tuple);
        (void)size;
        co_return write_error;
    }

    void set_wake_threshold(std::size_t bytes) noexcept override {
        // Clamps the value into 1..INT_MAX for the int option: 0 becomes 1, and 5000000000 becomes
        // INT_MAX.
        const int value = static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(bytes, 1), INT_MAX));
        auto& s = socket();
        // A closed socket is skipped, and a setsockopt failure is ignored.
        if (s.is_open()) (void)::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
    }

    bool small_read_is_trickle() const noexcept override { return !kTls; }

    void drop() noexcept override {
        // Cancelling the resolver ends an open that is still looking up the name; closing the
        // socket ends a pending connect, read or write with an error.
        resolver_.cancel();
        error_code ignored;
        auto& s = socket();
        if (s.is_open()) {
            s.shutdown(tcp::socket::shutdown_both, ignored);
            s.close(ignored);
        }
    }

private:
    static Stream make_stream(const asio::any_io_executor& executor, ssl::context* tls) {
        if constexpr (kTls) {
            return Stream(executor, *tls);
        } else {
            (void)tls;
            return Stream(executor);
        }
    }

    // The TCP layer under either stream, used for socket options, the keepalive setting and
    // shutdown.
    tcp::socket& socket() {
        if constexpr (kTls) {
            return stream_.next_layer();
        } else {
            return stream_;
        }
    }

    /// The HTTP upgrade; bytes that arrive behind the server's answer are the first frames.
    asio::awaitable<error_code> upgrade() {
        // The key is kept so the server's Sec-WebSocket-Accept can be checked against it.
        const std::string key = make_key();
        // 11 means HTTP/1.1.
        http::request<http::empty_body> request(http::verb::get, url_.target, 11);
        request.set(http::field::host, url_.authority);
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::sec_websocket_key, key);
        request.set(http::field::sec_websocket_version, "13");
        auto [write_error, written] = co_await http::async_write(stream_, request, use_tuple);
        (void)written;
        if (write_error) co_return write_error;

        // The header read may pull in bytes of the first frames as well; they stay in this buffer
        // and go to reader_ below.
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.header_limit(kHandshakeHeaderLimit);
        // Only the header is parsed, since the empty_body parser reads no body.
        auto [read_error, read] = co_await http::async_read_header(stream_, buffer, parser, use_tuple);
        (void)read;
        if (read_error) co_return read_error;

        const auto& response = parser.get();
        // The checks run in order, and the first one that fails decides which WebSocket error open
        // returns.
        if (response.result() != http::status::switching_protocols) co_return error::upgrade_declined;
        if (!has_token(response, http::field::connection, "upgrade")) co_return error::no_connection_upgrade;
        if (!has_token(response, http::field::upgrade, "websocket")) co_return error::no_upgrade;
        if (response[http::field::sec_websocket_accept] != expected_accept(key)) co_return error::bad_sec_accept;

        const auto rest = buffer.cdata();
        reader_.append(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(rest.data()), rest.size()));
        co_return error_code{};
    }

    /// Moves every complete message out of the frame reader into `batch`.
    void take_buffered(Batch& batch) {
        // Reserves room for the bytes the reader now holds, so copying payloads rarely grows the
        // vector again.
        batch.bytes.reserve(batch.bytes.size() + reader_.buffered());
        error_code ec;
        // next returns nothing once no complete message is left; a frame error also ends the loop
        // and is left in ec.
        while (auto event = reader_.next(ec)) {
            if (event->opcode == ws_frame::Opcode::pong) continue;
            // The offset is taken before the insert, so it marks where this payload starts:
            // payloads of 5 and 3 bytes get offsets 0 and 5.
            const Inbound item{event->opcode, batch.bytes.size(), event->payload.size()};
            batch.bytes.insert(batch.bytes.end(), event->payload.begin(), event->payload.end());
            batch.items.push_back(item);
            // A close frame is the last item; frames behind it are not taken, and the error marks
            // the batch as the connection's last.
            if (event->opcode == ws_frame::Opcode::close) {
                batch.error = error::closed;
                return;
            }
        }
        if (ec) batch.error = ec;
    }

    RelayUrl url_;
    std::shared_ptr<ssl::context> tls_;  // the stream's SSL object refers to it
    tcp::resolver resolver_;
    Stream stream_;
    ws_frame::Reader reader_;
};

}  // namespace

std::shared_ptr<Connection> make_connection(const asio::any_io_executor& executor, const RelayUrl& url,
                                            std::shared_ptr<ssl::context> tls) {
    // The TLS context is passed only for wss, and a plain connection gets null.
    if (url.tls) return std::make_shared<SocketConnection<TlsStream>>(executor, url, std::move(tls));
    return std::make_shared<SocketConnection<PlainStream>>(executor, url, nullptr);
}

}  // namespace tarnwick::ws_client::detail
