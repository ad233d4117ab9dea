#pragma once

// A TWS / IB Gateway stand-in on loopback, speaking the TWS API socket protocol: handshake with
// version negotiation, START_API, and the market-depth, tick-by-tick, market-data and
// contract-details requests with their cancels. It decodes every request strictly for the
// negotiated server version (field count, order and values), records what it saw and reports
// anything off as a violation. It runs on the io_context it is given (the test's own).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace orlo_test {

struct TwsDepthRowSpec {
    std::int32_t position = 0;
    std::optional<std::string> market_maker;  // present: MARKET_DEPTH_L2, absent: MARKET_DEPTH
    std::int32_t operation = 0;
    std::int32_t side = 1;
    double price = 0.0;
    std::string size = "100";  // text as on the wire, so that odd sizes can be sent
};

struct TwsTradeSpec {
    std::int64_t time = 0;  // seconds since the epoch, UTC
    double price = 0.0;
    std::string size = "100";
    std::string exchange = "NASDAQ";
    std::string special_conditions;
};

struct TwsTickSpec {
    enum class Kind { price, size, string };
    Kind kind = Kind::size;
    std::int32_t tick_type = 8;
    std::string value;  // the size, price or string as on the wire
};

struct TwsContractSpec {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string primary_exchange = "NASDAQ";
    std::int32_t con_id = 1000;
};

struct TwsGatewayScript {
    int server_version = 176;
    std::string connection_time = "20261216 09:30:00 EST";
    /// Client ids refused with error 326 (then the socket is closed). Ids of clients that are
    /// connected right now are refused as well.
    std::set<std::int32_t> client_ids_in_use;
    /// Close every connection right after reading the client's hello.
    bool close_during_handshake = false;
    /// The connection with this number (1 for the first accepted) hangs once it has handled
    /// `deaf_after_requests` requests: it stops reading its socket and answering, and only
    /// watches, without reading, for the client's close or reset. 0: none.
    int deaf_connection = 0;
    std::size_t deaf_after_requests = 0;
    /// Requests for these symbols get error 200.
    std::set<std::string> unknown_symbols;
    /// When set, every depth request gets this error (code, text) instead of rows.
    std::optional<std::pair<int, std::string>> depth_rejection;
    /// Sent, in order, right after each request.
    std::vector<std::pair<int, std::string>> depth_notices;
    std::vector<TwsDepthRowSpec> depth_rows;
    std::vector<TwsTradeSpec> trades;
    std::vector<TwsTickSpec> ticks;
    /// Answers to contract-details requests, by symbol; a known symbol without entries gets only
    /// the end marker.
    std::vector<TwsContractSpec> contracts;
};

/// One decoded client request.
struct TwsRequestRecord {
    int connection = 0;  // 1 for the first accepted connection, ...
    std::int32_t client_id = 0;
    int msg_id = 0;
    std::string name;  // "REQ_MKT_DEPTH", "CANCEL_MKT_DEPTH", ...
    std::int32_t req_id = 0;
    // contract
    std::int32_t con_id = 0;
    std::string symbol, sec_type, last_trade_date, right, multiplier, exchange, primary_exchange, currency,
        local_symbol, trading_class;
    double strike = 0.0;
    // request parameters
    std::int32_t num_rows = 0;
    bool smart_depth = false;
    std::string tick_type;
    std::int32_t number_of_ticks = 0;
    bool ignore_size = false;
    std::string generic_ticks;
    bool snapshot = false;
    bool regulatory_snapshot = false;
    bool include_expired = false;
    std::vector<std::string> fields;  // the raw fields
};

class TwsGateway {
public:
    TwsGateway(boost::asio::io_context& context, TwsGatewayScript script);
    ~TwsGateway();
    TwsGateway(const TwsGateway&) = delete;
    TwsGateway& operator=(const TwsGateway&) = delete;

    std::uint16_t port() const;
    std::string host() const { return "127.0.0.1"; }

    std::vector<TwsRequestRecord> requests() const;
    /// Requests named `name` ("REQ_MKT_DEPTH", ...).
    std::vector<TwsRequestRecord> requests(const std::string& name) const;
    /// Problems found in what clients sent (wrong field counts, bad values, ...).
    std::vector<std::string> violations() const;
    /// Client ids that sent START_API, in order.
    std::vector<std::int32_t> start_api_client_ids() const;
    int connections_accepted() const;
    int connections_open() const;

    /// Sends to every open depth / tick-by-tick / market-data request of every connection.
    void push_depth_rows(const std::vector<TwsDepthRowSpec>& rows);
    void push_trades(const std::vector<TwsTradeSpec>& trades);
    void push_ticks(const std::vector<TwsTickSpec>& ticks);
    /// Sends a raw depth message (already split into fields, the request id filled in by the
    /// gateway after the message id and version) to every open depth request.
    void push_raw_depth_fields(const std::vector<std::string>& fields_after_req_id);
    /// Writes raw bytes to every open connection.
    void push_bytes(const std::string& bytes);
    /// Closes every open connection.
    void close_all();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orlo_test
