/*
 * Encodes and decodes the TWS wire protocol: frames carrying a 4-byte big-endian length, whose
 * payloads are runs of NUL-terminated text fields. FieldReader consumes fields strictly in order
 * and keeps only the first failure; after it, every text, integer and number read returns empty or
 * zero, so decoders read a whole message and test `ok()` once at the end. Request encoders add or
 * leave out fields by the negotiated server version and refuse features the gateway is too old
 * for. `decode_message` dispatches on the leading message id, records the request id whenever that
 * field parsed, and turns decoding failures into `Malformed` bodies tagged with the id.
 */
#include "codec.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "protocol.hpp"

namespace tarnwick::tws {

namespace {

/// from_chars leaves the value alone when the text is out of range: overflow is infinite,
/// underflow is zero.
double out_of_range_value(std::string_view text) {
    // Callers reach this only after from_chars reported result_out_of_range over the whole,
    // non-empty text. A negative exponent means the magnitude was too small, so "1e-400" gives
    // 0.0; otherwise it overflowed and the leading sign picks the infinity, so "-1e400" gives
    // negative infinity.
    if (text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos) return 0.0;
    return text.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// Builds the quoted excerpt used in parse-error messages: at most 32 characters, and a
// 40-character field shows its first 32 followed by "...".
std::string quoted_prefix(std::string_view text) {
    constexpr std::size_t shown = 32;
    std::string out = "'";
    // The unsigned cast lets bytes of 0x80 and above, such as UTF-8 sequences, pass through
    // unchanged; only control characters and DEL become '?'.
    for (char c : text.substr(0, shown)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (text.size() > shown) out += "...";
    out += "'";
    return out;
}

}  // namespace

// Every field other than these four keeps its default value.
Contract stock_contract(std::string symbol) {
    Contract contract;
    contract.symbol = std::move(symbol);
    contract.sec_type = "STK";
    contract.exchange = "SMART";
    contract.currency = "USD";
    return contract;
}

// ---- framing --------------------------------------------------------------------------------

Result<std::size_t> frame_length(const std::uint8_t (&header)[frame_header_length], std::size_t max_length) {
    // Big-endian decode: header bytes 00 00 01 02 give 258.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // A zero length is refused as an error rather than read as an empty payload.
    if (length == 0) return Error{"empty TWS frame"};
    if (length > max_length) {
        return Error{"TWS frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                     std::to_string(max_length)};
    }
    return std::size_t{length};
}

// Inverse of frame_length: the length is written most significant byte first, then the payload.
std::string frame(std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(frame_header_length + payload.size());
    out += static_cast<char>((length >> 24) & 0xff);
    out += static_cast<char>((length >> 16) & 0xff);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
    out += payload;
    return out;
}

// An incomplete buffer, missing the header or part of the body, returns a default FrameSplit so
// the caller keeps the bytes and reads more; an error comes only from an invalid header. With a
// 10-byte buffer whose header announces 6, the payload is bytes 4 to 9 and 10 bytes are consumed.
Result<FrameSplit> split_frame(std::string_view buffer, std::size_t max_length) {
    if (buffer.size() < frame_header_length) return FrameSplit{};
    std::uint8_t header[frame_header_length];
    for (std::size_t i = 0; i < frame_header_length; ++i) header[i] = static_cast<std::uint8_t>(buffer[i]);
    auto length = frame_length(header, max_length);
    if (!length) return length.error();
    // This subtraction cannot underflow because the buffer was checked to hold a full header
    // above.
    if (buffer.size() - frame_header_length < *length) return FrameSplit{};
    return FrameSplit{buffer.substr(frame_header_length, *length), frame_header_length + *length};
}

// ---- fields ---------------------------------------------------------------------------------

void FieldReader::fail(std::string message) {
    // Only the first message is kept, so the reported error points at the earliest bad field;
    // clearing the rest stops any further fields from being consumed.
    if (error_.empty()) error_ = std::move(message);
    rest_ = {};
}

// The returned view points into the payload given to the reader, so it lives only as long as that
// buffer.
std::string_view FieldReader::text() {
    if (!ok()) return {};
    if (rest_.empty()) {
        fail("missing field");
        return {};
    }
    const auto end = rest_.find('\0');
    if (end == std::string_view::npos) {
        fail("unterminated field");
        return {};
    }
    auto field = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return field;
}

std::int64_t FieldReader::integer() {
    const auto field = text();
    // An empty field reads as 0 without an error.
    if (!ok() || field.empty()) return 0;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field must be consumed, so "12x" fails; from_chars also rejects a leading '+' or
    // whitespace.
    if (ec != std::errc{} || ptr != field.data() + field.size()) {
        fail("bad integer field " + quoted_prefix(field));
        return 0;
    }
    return value;
}

std::int32_t FieldReader::int32() {
    const auto value = integer();
    // "3000000000" parses as a 64-bit value but fails here; a failed integer() already returned 0,
    // which passes this check.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        fail("integer field out of range: " + std::to_string(value));
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

double FieldReader::number() {
    const auto field = text();
    if (!ok() || field.empty()) return 0.0;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // An out-of-range number becomes an infinity or zero instead of failing the message.
    if (ec == std::errc::result_out_of_range && ptr == field.data() + field.size()) return out_of_range_value(field);
    if (ec != std::errc{} || ptr != field.data() + field.size()) {
        fail("bad number field " + quoted_prefix(field));
        return 0.0;
    }
    return value;
}

// Unlike number(), an empty or unparsable field yields NaN and leaves the reader in a good state:
// from_chars on an empty field reports invalid_argument, which lands in the NaN branch below.
double FieldReader::decimal() {
    const auto field = text();
    if (!ok()) return 0.0;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec == std::errc::result_out_of_range && ptr == field.data() + field.size()) return out_of_range_value(field);
    if (ec != std::errc{} || ptr != field.data() + field.size()) return std::numeric_limits<double>::quiet_NaN();
    return value;
}

// Stops early once the reader has failed, since further reads would only return empty.
void FieldReader::skip(std::size_t count) {
    for (std::size_t i = 0; i < count && ok(); ++i) text();
}

FieldWriter& FieldWriter::add(std::string_view text) {
    payload_ += text;
    payload_ += '\0';
    return *this;
}

FieldWriter& FieldWriter::add(std::int64_t value) {
    // 24 characters hold any 64-bit integer with its sign, so the conversion result is not
    // checked.
    char buffer[24];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    return add(std::string_view(buffer, static_cast<std::size_t>(ptr - buffer)));
}

FieldWriter& FieldWriter::add(double value) {
    // Negative zero compares equal to 0.0, so it is written as "0" rather than the "-0" to_chars
    // would produce.
    if (value == 0.0) return add(std::string_view("0"));
    char buffer[32];
    // to_chars without a format gives the shortest text that reads back to the same double.
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    return add(std::string_view(buffer, static_cast<std::size_t>(ptr - buffer)));
}

// ---- handshake ------------------------------------------------------------------------------

std::string encode_hello(int min_version, int max_version) {
    // The "API\0" prefix goes out unframed, followed by a framed version range; with 100 and 176
    // that is "v100..176" behind a 4-byte length of 9.
    std::string range = "v" + std::to_string(min_version) + ".." + std::to_string(max_version);
    return std::string("API\0", 4) + frame(range);
}

// The answer carries the server version and the connection time; a malformed answer is reported
// before the version range is checked.
Result<ServerHello> decode_server_hello(std::string_view payload) {
    FieldReader reader(payload);
    ServerHello hello;
    const auto version = reader.integer();
    hello.connection_time = std::string(reader.text());
    if (!reader.ok()) return Error{"malformed TWS handshake answer: " + reader.error()};
    if (version < min_client_version || version > max_client_version) {
        return Error{"TWS server version " + std::to_string(version) + " is outside the supported range " +
                     std::to_string(min_client_version) + ".." + std::to_string(max_client_version)};
    }
    hello.server_version = static_cast<int>(version);
    return hello;
}

std::string encode_start_api(int server_version, std::int32_t client_id) {
    FieldWriter w;
    w.add(out::start_api).add(msg_version::start_api).add(client_id);
    // Servers from optional_capabilities on expect one more field, sent empty.
    if (server_version >= min_server::optional_capabilities) w.add("");
    return w.framed();
}

// ---- requests -------------------------------------------------------------------------------

namespace {

Error needs_version(const char* what, int required, int server_version) {
    return Error{std::string(what) + " needs TWS server version " + std::to_string(required) + " (gateway speaks " +
                 std::to_string(server_version) + ")"};
}

// symbol, secType, lastTradeDateOrContractMonth, strike, right, multiplier, exchange
void add_contract_head(FieldWriter& w, const Contract& c) {
    // Expiry, right and multiplier go out empty and the strike as 0, so the contract is identified
    // by symbol, type and exchange, plus the con_id each caller writes first.
    w.add(c.symbol).add(c.sec_type).add("").add(0.0).add("").add("").add(c.exchange);
}

}  // namespace

Result<std::string> encode_req_mkt_depth(int server_version, std::int32_t req_id, const Contract& contract,
                                         std::int32_t rows, bool smart_depth) {
    // Refused before anything is written, so an old gateway never receives a request it cannot
    // parse.
    if (smart_depth && server_version < min_server::smart_depth) {
        return needs_version("SMART market depth", min_server::smart_depth, server_version);
    }
    FieldWriter w;
    w.add(out::req_mkt_depth).add(msg_version::req_mkt_depth).add(req_id);
    w.add(contract.con_id);
    add_contract_head(w, contract);
    if (server_version >= min_server::mkt_depth_prim_exchange) w.add(contract.primary_exchange);
    w.add(contract.currency).add("");  // local symbol
    w.add("");                         // trading class
    w.add(rows);
    if (server_version >= min_server::smart_depth) w.add(smart_depth);
    w.add("");  // market depth options
    return w.framed();
}

// The SMART flag must be repeated in the cancel for servers that know it, which is why the route
// keeps it in RouteShared.
std::string encode_cancel_mkt_depth(int server_version, std::int32_t req_id, bool smart_depth) {
    FieldWriter w;
    w.add(out::cancel_mkt_depth).add(msg_version::cancel_mkt_depth).add(req_id);
    if (server_version >= min_server::smart_depth) w.add(smart_depth);
    return w.framed();
}

Result<std::string> encode_req_tick_by_tick(int server_version, std::int32_t req_id, const Contract& contract,
                                            std::string_view tick_type, std::int32_t number_of_ticks,
                                            bool ignore_size) {
    // Two gates: tick-by-tick itself, then history and ignore-size, which need the newer version
    // only when used; number_of_ticks 0 with ignore_size false passes on an older server.
    if (server_version < min_server::tick_by_tick) {
        return needs_version("Tick-by-tick data", min_server::tick_by_tick, server_version);
    }
    if ((number_of_ticks != 0 || ignore_size) && server_version < min_server::tick_by_tick_ignore_size) {
        return needs_version("Tick-by-tick history and ignore-size", min_server::tick_by_tick_ignore_size,
                             server_version);
    }
    FieldWriter w;
    // Unlike the other requests, this one carries no message-version field after the message id.
    w.add(out::req_tick_by_tick_data).add(req_id).add(contract.con_id);
    add_contract_head(w, contract);
    w.add(contract.primary_exchange).add(contract.currency).add("").add("");  // local symbol, trading class
    w.add(tick_type);
    if (server_version >= min_server::tick_by_tick_ignore_size) w.add(number_of_ticks).add(ignore_size);
    return w.framed();
}

std::string encode_cancel_tick_by_tick(std::int32_t req_id) {
    FieldWriter w;
    w.add(out::cancel_tick_by_tick_data).add(req_id);
    return w.framed();
}

Result<std::string> encode_req_mkt_data(int server_version, std::int32_t req_id, const Contract& contract,
                                        std::string_view generic_ticks, bool snapshot, bool regulatory_snapshot) {
    // Regulatory snapshots are refused on servers below smart_components; on those servers the
    // flag field is left out entirely.
    if (regulatory_snapshot && server_version < min_server::smart_components) {
        return needs_version("Regulatory snapshots", min_server::smart_components, server_version);
    }
    FieldWriter w;
    w.add(out::req_mkt_data).add(msg_version::req_mkt_data).add(req_id).add(contract.con_id);
    add_contract_head(w, contract);
    w.add(contract.primary_exchange).add(contract.currency).add("").add("");  // local symbol, trading class
    w.add(false);                                                             // no delta-neutral contract
    w.add(generic_ticks).add(snapshot);
    if (server_version >= min_server::smart_components) w.add(regulatory_snapshot);
    w.add("");  // market data options
    return w.framed();
}

std::string encode_cancel_mkt_data(std::int32_t req_id) {
    FieldWriter w;
    w.add(out::cancel_mkt_data).add(msg_version::cancel_mkt_data).add(req_id);
    return w.framed();
}

// No feature here needs a version check, so this encoder cannot fail and returns a plain string.
std::string encode_req_contract_data(int server_version, std::int32_t req_id, const Contract& contract) {
    FieldWriter w;
    w.add(out::req_contract_data).add(msg_version::req_contract_data).add(req_id).add(contract.con_id);
    add_contract_head(w, contract);
    w.add(contract.primary_exchange).add(contract.currency).add("").add("");  // local symbol, trading class
    w.add(false);                                                             // include expired
    w.add("").add("");                                                        // sec id type, sec id
    if (server_version >= min_server::bond_issuer_id) w.add("");              // issuer id
    return w.framed();
}

// ---- answers --------------------------------------------------------------------------------

namespace {

// Writes one to four bytes by range: U+00E9 becomes C3 A9. Inputs here come from a 4-digit escape
// or a surrogate pair, so they stay at or below U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Matches only a backslash, 'u' and exactly four hex digits starting at `at`; anything else
// returns nullopt so the caller copies the byte as it is.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + at + 2, text.data() + at + 6, value, 16);
    if (ec != std::errc{} || ptr != text.data() + at + 6) return std::nullopt;
    return value;
}

std::string text_field(FieldReader& r, bool escaped) {
    auto field = r.text();
    return escaped ? unescape_unicode(field) : std::string(field);
}

// The request id is recorded as soon as it parses, so even a malformed error can be routed to its
// request.
Body decode_error(int sv, FieldReader& r, std::optional<std::int32_t>& req_id) {
    r.skip(1);  // version
    ErrorMessage e;
    e.id = r.int32();
    if (r.ok()) req_id = e.id;
    e.code = r.int32();
    e.text = text_field(r, sv >= min_server::encode_msg_ascii7);
    // The advanced-reject field is skipped only when present, so a message that ends after the
    // text still decodes.
    if (sv >= min_server::advanced_order_reject && !r.at_end()) r.skip(1);
    if (!r.ok()) return Malformed{in::err_msg, r.error()};
    return e;
}

// The attributed (L2) form adds a market-maker field after the position and may end with the SMART
// flag.
Body decode_depth(int sv, FieldReader& r, bool attributed, std::optional<std::int32_t>& req_id) {
    const int msg_id = attributed ? in::market_depth_l2 : in::market_depth;
    r.skip(1);  // version
    const auto id = r.int32();
    if (r.ok()) req_id = id;
    DepthRow row;
    row.position = r.int32();
    if (attributed) row.market_maker = std::string(r.text());
    row.operation = r.int32();
    row.side = r.int32();
    row.price = r.number();
    row.size = r.decimal();
    // The SMART flag closes the attributed row from 146 on; a gateway that leaves it out still
    // sent a usable row.
    if (attributed && sv >= min_server::smart_depth && !r.at_end()) row.smart_depth = r.boolean();
    if (!r.ok()) return Malformed{msg_id, r.error()};
    return row;
}

// This message has no version field: the request id comes first.
Body decode_tick_by_tick(FieldReader& r, std::optional<std::int32_t>& req_id) {
    const auto id = r.int32();
    if (r.ok()) req_id = id;
    TickByTickLast tick;
    tick.tick_type = r.int32();
    tick.time = r.integer();
    if (!r.ok()) return Malformed{in::tick_by_tick, r.error()};
    // Only tick types 1 and 2 are decoded; other types are Unhandled, and their remaining fields
    // are not read.
    if (tick.tick_type != 1 && tick.tick_type != 2) return Unhandled{in::tick_by_tick};  // bid/ask, midpoint
    tick.price = r.number();
    tick.size = r.decimal();
    // Bit 0 of the mask is past-limit and bit 1 unreported, so a mask of 3 sets both.
    const auto mask = r.integer();
    tick.past_limit = (mask & 1) != 0;
    tick.unreported = (mask & 2) != 0;
    tick.exchange = std::string(r.text());
    tick.special_conditions = std::string(r.text());
    if (!r.ok()) return Malformed{in::tick_by_tick, r.error()};
    return tick;
}

// From size_rules on, the message has no version field and is decoded as version 8; older servers
// send it first, and only version 3 and above carry a request id.
Body decode_contract_data(int sv, FieldReader& r, std::optional<std::int32_t>& req_id) {
    int version = 8;
    if (sv < min_server::size_rules) version = r.int32();
    if (version >= 3) {
        const auto id = r.int32();
        if (r.ok()) req_id = id;
    }
    ContractDetails d;
    d.symbol = std::string(r.text());
    d.sec_type = std::string(r.text());
    // Unused fields are still read or skipped, because each read must land on the next field in
    // wire order.
    r.skip(1);   // last trade date or contract month
    r.number();  // strike
    r.skip(1);   // right
    d.exchange = std::string(r.text());
    d.currency = std::string(r.text());
    d.local_symbol = std::string(r.text());
    r.skip(2);  // market name, trading class
    d.con_id = r.int32();
    r.number();  // min tick
    // Servers in this version window send one extra field here, skipped.
    if (sv >= min_server::md_size_multiplier && sv < min_server::size_rules) r.skip(1);
    r.skip(3);                    // multiplier, order types, valid exchanges
    r.skip(1);                    // price magnifier
    if (version >= 4) r.skip(1);  // underlying con id
    if (version >= 5) {
        d.long_name = text_field(r, sv >= min_server::encode_msg_ascii7);
        d.primary_exchange = std::string(r.text());
    }
    if (version >= 6) {
        r.skip(1);  // contract month
        d.industry = std::string(r.text());
        d.category = std::string(r.text());
        d.subcategory = std::string(r.text());
    }
    // Time zone, trading hours and the rest are not used.
    if (!r.ok()) return Malformed{in::contract_data, r.error()};
    return d;
}

}  // namespace

std::string unescape_unicode(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto cp = hex4(text, i);
        if (!cp) {
            out += text[i++];
            continue;
        }
        i += 6;
        if (*cp >= 0xd800 && *cp <= 0xdbff) {
            auto low = hex4(text, i);
            if (low && *low >= 0xdc00 && *low <= 0xdfff) {
                i += 6;
                append_utf8(out, 0x10000 + ((*cp - 0xd800) << 10) + (*low - 0xdc00));
            } else {
                // An unpaired high surrogate becomes U+FFFD; the text after it is not consumed and
                // is decoded on the next pass.
                append_utf8(out, 0xfffd);
            }
        } else if (*cp >= 0xdc00 && *cp <= 0xdfff) {
            // A low surrogate with no high one before it also becomes U+FFFD.
            append_utf8(out, 0xfffd);
        } else {
            append_utf8(out, *cp);
        }
    }
    return out;
}

// The body stays Unhandled unless a case below replaces it; a bad message id returns early as
// Malformed with id 0, so its reason does not get the prefix below.
Message decode_message(int sv, std::string_view payload) {
    FieldReader r(payload);
    Message m{std::nullopt, Unhandled{}};
    const auto msg_id = r.int32();
    if (!r.ok()) {
        m.body = Malformed{0, "malformed TWS message: bad message id (" + r.error() + ")"};
        return m;
    }
    switch (msg_id) {
        case in::err_msg: m.body = decode_error(sv, r, m.req_id); break;
        case in::next_valid_id: {
            // Skips the message's version field.
            r.skip(1);
            NextValidId next{r.integer()};
            m.body = r.ok() ? Body(next) : Body(Malformed{msg_id, r.error()});
            break;
        }
        case in::market_depth: m.body = decode_depth(sv, r, false, m.req_id); break;
        case in::market_depth_l2: m.body = decode_depth(sv, r, true, m.req_id); break;
        case in::tick_size:
        case in::tick_string: {
            r.skip(1);
            const auto id = r.int32();
            if (r.ok()) m.req_id = id;
            const auto tick_type = r.int32();
            // Both tick messages share the version, request id and tick type fields; only the
            // value field differs: a decimal size or a text.
            if (msg_id == in::tick_size) {
                TickSize t{tick_type, r.decimal()};
                m.body = r.ok() ? Body(t) : Body(Malformed{msg_id, r.error()});
            } else {
                TickString t{tick_type, std::string(r.text())};
                m.body = r.ok() ? Body(std::move(t)) : Body(Malformed{msg_id, r.error()});
            }
            break;
        }
        case in::tick_by_tick: m.body = decode_tick_by_tick(r, m.req_id); break;
        case in::contract_data: m.body = decode_contract_data(sv, r, m.req_id); break;
        case in::contract_data_end: {
            r.skip(1);
            const auto id = r.int32();
            if (r.ok()) {
                m.req_id = id;
                m.body = ContractDataEnd{};
            } else {
                m.body = Malformed{msg_id, r.error()};
            }
            break;
        }
        default: m.body = Unhandled{msg_id}; break;
    }
    // Every Malformed body from the decoders gets the message id prefixed here, e.g. "malformed
    // TWS message 12: missing field".
    if (auto* bad = std::get_if<Malformed>(&m.body)) {
        bad->reason = "malformed TWS message " + std::to_string(msg_id) + ": " + bad->reason;
    }
    return m;
}

}  // namespace tarnwick::tws
