#pragma once

// Wire format of the TWS API, without any I/O: frames (4-byte big-endian length, then fields each
// ended by a NUL byte), the requests this program sends, and the answers it reads.
//
// Decoding never reads past the payload it is given, never allocates more than the payload's own
// size, and turns any malformed input into a `Malformed` body instead of failing hard.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tarnwick/result.hpp>

namespace tarnwick::tws {

/// The instrument a request names. Only the fields this program fills are kept; the others are
/// written as empty.
struct Contract {
    std::int32_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
};

/// A US stock routed SMART: the contract of every request this program makes.
Contract stock_contract(std::string symbol);

// ---- framing --------------------------------------------------------------------------------

inline constexpr std::size_t frame_header_length = 4;

/// Length announced by a frame header; an error for a length of zero or above `max_length`.
Result<std::size_t> frame_length(const std::uint8_t (&header)[frame_header_length], std::size_t max_length);

/// Prefixes `payload` with its big-endian length.
std::string frame(std::string_view payload);

/// Splits the front of `buffer` into one frame payload. Nothing while the frame is incomplete; an
/// error when the header announces an unacceptable length. On success `consumed` is the number of
/// bytes the frame took (header included).
struct FrameSplit {
    std::optional<std::string_view> payload;
    std::size_t consumed = 0;
};
Result<FrameSplit> split_frame(std::string_view buffer, std::size_t max_length);

/// Reads NUL-terminated fields one after the other. The first failure sticks: later reads return
/// defaults and `error()` names the first problem.
class FieldReader {
public:
    explicit FieldReader(std::string_view payload) : rest_(payload) {}

    std::string_view text();
    std::int64_t integer();
    std::int32_t int32();
    /// A floating-point field; empty reads as 0.
    double number();
    /// A size field: decimal text since fractional sizes, an integer before. Never fails: text
    /// that is not a number reads as NaN, which the adapter turns into 0.
    double decimal();
    bool boolean() { return integer() != 0; }
    void skip(std::size_t count);

    bool ok() const noexcept { return error_.empty(); }
    const std::string& error() const noexcept { return error_; }
    bool at_end() const noexcept { return rest_.empty(); }

private:
    void fail(std::string message);
    std::string_view rest_;
    std::string error_;
};

/// Builds a message payload field by field.
class FieldWriter {
public:
    FieldWriter& add(std::string_view text);
    FieldWriter& add(const char* text) { return add(std::string_view(text)); }
    FieldWriter& add(const std::string& text) { return add(std::string_view(text)); }
    FieldWriter& add(std::int64_t value);
    FieldWriter& add(int value) { return add(static_cast<std::int64_t>(value)); }
    FieldWriter& add(bool value) { return add(std::string_view(value ? "1" : "0")); }
    FieldWriter& add(double value);
    const std::string& payload() const noexcept { return payload_; }
    std::string framed() const { return frame(payload_); }

private:
    std::string payload_;
};

// ---- handshake ------------------------------------------------------------------------------

/// "API\0" followed by the framed version range, e.g. "v100..176".
std::string encode_hello(int min_version, int max_version);

struct ServerHello {
    int server_version = 0;
    std::string connection_time;
};
Result<ServerHello> decode_server_hello(std::string_view payload);

/// START_API with the client id.
std::string encode_start_api(int server_version, std::int32_t client_id);

// ---- requests (framed, ready to write) --------------------------------------------------------

Result<std::string> encode_req_mkt_depth(int server_version, std::int32_t req_id, const Contract& contract,
                                         std::int32_t rows, bool smart_depth);
std::string encode_cancel_mkt_depth(int server_version, std::int32_t req_id, bool smart_depth);

Result<std::string> encode_req_tick_by_tick(int server_version, std::int32_t req_id, const Contract& contract,
                                            std::string_view tick_type, std::int32_t number_of_ticks, bool ignore_size);
std::string encode_cancel_tick_by_tick(std::int32_t req_id);

Result<std::string> encode_req_mkt_data(int server_version, std::int32_t req_id, const Contract& contract,
                                        std::string_view generic_ticks, bool snapshot, bool regulatory_snapshot);
std::string encode_cancel_mkt_data(std::int32_t req_id);

std::string encode_req_contract_data(int server_version, std::int32_t req_id, const Contract& contract);

// ---- answers ----------------------------------------------------------------------------------

struct NextValidId {
    std::int64_t order_id = 0;
};

struct ErrorMessage {
    std::int32_t id = -1;  // the request it belongs to, -1 for the connection
    std::int32_t code = 0;
    std::string text;
};

/// One row of market depth. `market_maker` is present for attributed rows (MARKET_DEPTH_L2).
struct DepthRow {
    std::int32_t position = 0;
    std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
    std::int32_t side = 0;       // 0 ask, 1 bid
    double price = 0.0;
    double size = 0.0;
    std::optional<std::string> market_maker;
    bool smart_depth = false;
};

struct TickSize {
    std::int32_t tick_type = 0;
    double size = 0.0;
};

struct TickString {
    std::int32_t tick_type = 0;
    std::string value;
};

/// A "Last"/"AllLast" tick-by-tick trade. `time` is seconds since the Unix epoch, UTC.
struct TickByTickLast {
    std::int32_t tick_type = 0;
    std::int64_t time = 0;
    double price = 0.0;
    double size = 0.0;
    std::string exchange;
    std::string special_conditions;
    bool past_limit = false;
    bool unreported = false;
};

struct ContractDetails {
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::int32_t con_id = 0;
    std::string long_name;
    std::string industry;
    std::string category;
    std::string subcategory;
};

struct ContractDataEnd {};

/// A message this client reads past (account lists, price ticks, ...).
struct Unhandled {
    int msg_id = 0;
};

/// A message that could not be decoded; `req_id` of the owning message is kept when it was read.
struct Malformed {
    int msg_id = 0;
    std::string reason;
};

using Body = std::variant<NextValidId, ErrorMessage, DepthRow, TickSize, TickString, TickByTickLast, ContractDetails,
                          ContractDataEnd, Unhandled, Malformed>;

struct Message {
    std::optional<std::int32_t> req_id;  // the request this message answers, when it names one
    Body body;
};

/// Decodes one frame payload under the negotiated server version.
Message decode_message(int server_version, std::string_view payload);

/// Text of \uXXXX escapes turned into UTF-8 (the gateway escapes non-ASCII text this way).
std::string unescape_unicode(std::string_view text);

}  // namespace tarnwick::tws
