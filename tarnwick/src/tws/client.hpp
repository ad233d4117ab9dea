#pragma once

// Asynchronous TWS API client on the shared runtime.
//
// One TCP connection per `Client`. A single reader coroutine decodes every incoming frame and
// hands it to the request it answers (by request id) through a bounded rt channel of that
// request; a single writer coroutine sends queued requests in order. Subscriptions are RAII:
// releasing one cancels it at the gateway. The socket closes when the last `shared_ptr<Client>`
// goes (subscriptions hold one), or at `close()`, after the queued requests (cancels included)
// have been written, within `ClientOptions::close_linger` in any case.
//
// Back-pressure: when a subscriber's channel is full the reader waits for room, which holds up
// every other subscription of the connection and, through TCP, the gateway. It never waits
// longer than `ClientOptions::stall_limit` for one subscriber: past that the subscription is
// dropped, cancelled at the gateway, and its reader sees an error ("... fell behind ...") after
// the records already queued, then the end. Data is thus never lost silently, and one stuck
// subscriber cannot stall the others for more than the limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <tarnwick/feed_health.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt/channel.hpp>

#include "codec.hpp"
#include "protocol.hpp"

namespace tarnwick::tws {

struct ClientOptions {
    /// Capacity of each request's channel between the reader and the subscriber.
    std::size_t subscription_capacity = 1024;
    /// Longest time the reader waits for room in one subscriber's channel.
    std::chrono::milliseconds stall_limit{2000};
    /// Frames announcing more than this are refused (and end the connection).
    std::size_t max_frame = max_frame_length;
    /// How long the writer may take to flush queued requests (the cancels among them) once the
    /// client is closed or released. Past it the connection is reset: a gateway that has stopped
    /// reading sees the end all the same, and frees the client id.
    std::chrono::milliseconds close_linger{500};
    /// The connection's health record: the gateway's connectivity notices (1100, 1101, 1102)
    /// go here, and the feed tasks count their messages in it. Optional.
    std::shared_ptr<FeedHealth> health;
};

/// An informational message from the gateway about one request (code 2100–2199 and the like).
struct Notice {
    std::int32_t code = 0;
    std::string message;
};

using DepthItem = std::variant<DepthRow, Notice>;
using MarketDataItem = std::variant<TickSize, TickString>;
using ContractEvent = std::variant<ContractDetails, ContractDataEnd>;

/// No more items will come.
struct StreamEnd {};

/// What reading a subscription yields: an item, an error about one message (the stream goes on),
/// or the end.
template <class T>
using Next = std::variant<T, Error, StreamEnd>;

namespace detail {

struct Connection;

enum class RouteKind { market_depth, tick_by_tick, market_data, contract_details };

using RouteEvent =
    std::variant<DepthRow, Notice, TickSize, TickString, TickByTickLast, ContractDetails, ContractDataEnd, Error>;

/// State a route shares with its subscription.
struct RouteShared {
    bool open = true;                     // still known to the reader and the gateway
    bool smart_depth = false;             // repeated in the depth cancel
    std::optional<Error> trailing_error;  // reported after the queued events, then the end
};

/// Cancels the route at the gateway (when still open) and forgets it.
void close_route(Connection& connection, std::int32_t req_id, RouteKind kind, RouteShared& shared);

}  // namespace detail

class Client;

template <class T>
class Subscription {
public:
    Subscription() = default;
    Subscription(std::shared_ptr<Client> client, std::shared_ptr<detail::Connection> connection, std::int32_t req_id,
                 detail::RouteKind kind, rt::Receiver<detail::RouteEvent> events,
                 std::shared_ptr<detail::RouteShared> shared)
        : client_(std::move(client)),
          connection_(std::move(connection)),
          req_id_(req_id),
          kind_(kind),
          events_(std::move(events)),
          shared_(std::move(shared)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            release();
            client_ = std::move(other.client_);
            connection_ = std::move(other.connection_);
            req_id_ = other.req_id_;
            kind_ = other.kind_;
            events_ = std::move(other.events_);
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { release(); }

    /// The next item, an error about one message, or the end.
    boost::asio::awaitable<Next<T>> next();

    std::int32_t request_id() const noexcept { return req_id_; }

    /// Cancels the request at the gateway (unless the gateway already ended it) and drops the
    /// reference to the client.
    void release() noexcept {
        if (connection_ && shared_) detail::close_route(*connection_, req_id_, kind_, *shared_);
        events_.release();
        shared_.reset();
        connection_.reset();
        client_.reset();
    }

private:
    std::shared_ptr<Client> client_;
    std::shared_ptr<detail::Connection> connection_;
    std::int32_t req_id_ = 0;
    detail::RouteKind kind_ = detail::RouteKind::market_depth;
    rt::Receiver<detail::RouteEvent> events_;
    std::shared_ptr<detail::RouteShared> shared_;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    /// Connects to "host:port", performs the handshake and START_API with `client_id`, and waits
    /// until the gateway accepts the client (its next valid order id). The error's code says what
    /// went wrong: `client_id_in_use` (the gateway's own text, "TWS error 326: ... already in use
    /// ..."), `handshake_closed` ("early eof ...": the gateway closed the socket during the
    /// handshake), `handshake_failed`, `connect_refused` (not resolved or not reached).
    static boost::asio::awaitable<Result<std::shared_ptr<Client>>> connect(std::string address, std::int32_t client_id,
                                                                           ClientOptions options = {});

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const noexcept;
    /// The executor the connection runs on (for tasks that serve its subscriptions).
    boost::asio::any_io_executor executor() const;
    const std::string& connection_time() const noexcept;
    std::int32_t client_id() const noexcept { return client_id_; }
    /// The health record given in the options; null when none was.
    FeedHealth* health() const noexcept;

    /// Market depth; with `smart_depth` the rows of every exchange, attributed.
    Result<Subscription<DepthItem>> market_depth(const Contract& contract, std::int32_t rows, bool smart_depth);
    /// Tick-by-tick data of `tick_type` ("Last" or "AllLast").
    Result<Subscription<TickByTickLast>> tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                      std::int32_t number_of_ticks, bool ignore_size);
    /// Streaming market data with extra generic ticks ("233" = RTVolume).
    Result<Subscription<MarketDataItem>> market_data(const Contract& contract, std::string_view generic_ticks,
                                                     bool snapshot, bool regulatory_snapshot);
    /// Ends the session now, whoever still holds the client: cancels every open request at the
    /// gateway, then closes the socket once those cancels are written (reset after
    /// `close_linger` at the latest). Every subscription reads its queued items, then the end;
    /// later requests fail. A quiet subscription would otherwise keep the session open until its
    /// next record.
    void close();

    /// Every matching contract, once the gateway has sent its end marker.
    boost::asio::awaitable<Result<std::vector<ContractDetails>>> contract_details(const Contract& contract);

    /// Most entries one contract-details answer may have.
    static constexpr std::size_t max_contract_details = 1000;

    struct Private {
        explicit Private() = default;
    };
    Client(Private, std::shared_ptr<detail::Connection> connection, std::int32_t client_id);

private:
    std::int32_t allocate_request_id() noexcept;
    template <class T>
    Result<Subscription<T>> open(std::int32_t req_id, detail::RouteKind kind, Result<std::string> request,
                                 bool smart_depth = false);

    std::shared_ptr<detail::Connection> connection_;
    std::int32_t client_id_ = 0;
};

namespace detail {

template <class T>
std::optional<Next<T>> convert(RouteEvent&& event);

template <>
inline std::optional<Next<DepthItem>> convert<DepthItem>(RouteEvent&& event) {
    if (auto* row = std::get_if<DepthRow>(&event)) return Next<DepthItem>(DepthItem(std::move(*row)));
    if (auto* notice = std::get_if<Notice>(&event)) return Next<DepthItem>(DepthItem(std::move(*notice)));
    if (auto* error = std::get_if<Error>(&event)) return Next<DepthItem>(std::move(*error));
    return std::nullopt;
}

template <>
inline std::optional<Next<ContractEvent>> convert<ContractEvent>(RouteEvent&& event) {
    if (auto* d = std::get_if<ContractDetails>(&event)) return Next<ContractEvent>(ContractEvent(std::move(*d)));
    if (std::holds_alternative<ContractDataEnd>(event)) return Next<ContractEvent>(ContractEvent(ContractDataEnd{}));
    if (auto* error = std::get_if<Error>(&event)) return Next<ContractEvent>(std::move(*error));
    return std::nullopt;
}

template <>
inline std::optional<Next<TickByTickLast>> convert<TickByTickLast>(RouteEvent&& event) {
    if (auto* tick = std::get_if<TickByTickLast>(&event)) return Next<TickByTickLast>(std::move(*tick));
    if (auto* error = std::get_if<Error>(&event)) return Next<TickByTickLast>(std::move(*error));
    return std::nullopt;
}

template <>
inline std::optional<Next<MarketDataItem>> convert<MarketDataItem>(RouteEvent&& event) {
    if (auto* size = std::get_if<TickSize>(&event)) return Next<MarketDataItem>(MarketDataItem(*size));
    if (auto* text = std::get_if<TickString>(&event)) return Next<MarketDataItem>(MarketDataItem(std::move(*text)));
    if (auto* error = std::get_if<Error>(&event)) return Next<MarketDataItem>(std::move(*error));
    return std::nullopt;
}

}  // namespace detail

template <class T>
boost::asio::awaitable<Next<T>> Subscription<T>::next() {
    if (!shared_) co_return StreamEnd{};
    for (;;) {
        auto event = co_await events_.receive();
        if (!event) {
            if (shared_->trailing_error) {
                auto error = std::move(*shared_->trailing_error);
                shared_->trailing_error.reset();
                co_return error;
            }
            co_return StreamEnd{};
        }
        if (auto converted = detail::convert<T>(std::move(*event))) co_return std::move(*converted);
    }
}

}  // namespace tarnwick::tws
