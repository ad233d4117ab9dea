/*
 * Plays the gateway side of a length-framed, NUL-separated text protocol on a loopback TCP port,
 * driven by a TwsGatewayScript. Each accepted socket gets a GatewayConnection and a serve
 * coroutine. serve checks the hello, negotiates the lower of the script's and the client's maximum
 * version, and starts a writer coroutine that drains the connection's outbox; it then validates
 * START_API and loops over requests. handle_request parses each request against the negotiated
 * version, records it, logs layout violations and answers from the script. Active subscriptions
 * are remembered so the push methods can stream more data later.
 */
#include "peers/tws_gateway.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <map>

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <tarnwick/rt/notify.hpp>

// Written independently of the client's codec on purpose: both sides follow the published
// layouts, so a field the client puts in the wrong place shows up here.

namespace orlo_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Message ids.
constexpr int REQ_MKT_DATA = 1, CANCEL_MKT_DATA = 2, REQ_CONTRACT_DATA = 9, REQ_MKT_DEPTH = 10, CANCEL_MKT_DEPTH = 11,
              START_API = 71, REQ_TICK_BY_TICK_DATA = 97, CANCEL_TICK_BY_TICK_DATA = 98;
// Ids of messages sent to the client; the REQ_* and CANCEL_* ids above are those the client sends.
constexpr int TICK_PRICE = 1, TICK_SIZE = 2, ERR_MSG = 4, NEXT_VALID_ID = 9, CONTRACT_DATA = 10, MARKET_DEPTH = 12,
              MARKET_DEPTH_L2 = 13, MANAGED_ACCTS = 15, TICK_STRING = 46, CONTRACT_DATA_END = 52, TICK_BY_TICK = 99;

// Frames one message: each field is followed by a NUL, and the payload is prefixed by its 4-byte
// big-endian length. Example: fields {"9","1","1"} give the 6-byte payload "9\0" "1\0" "1\0", sent
// after the bytes 00 00 00 06.
std::string wire_frame(const std::vector<std::string>& fields) {
    std::string payload;
    for (const auto& f : fields) {
        payload += f;
        payload += '\0';
    }
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out += static_cast<char>(n >> 24);
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    return out + payload;
}

// Shortest round-trip text for a double, e.g. 1.5 gives "1.5" and 100.0 gives "100". The error is
// ignored because 32 characters hold any double in this form.
std::string num(double v) {
    char buffer[32];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    (void)ec;
    return std::string(buffer, ptr);
}

}  // namespace

// Per-socket state shared by serve, writer and the push methods. Outgoing bytes reach the socket
// only through outbox and the single writer coroutine, so frames do not interleave.
struct GatewayConnection {
    explicit GatewayConnection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    // accept_loop assigns id from 1 upward. server_version stays 0 until negotiation and then
    // selects field layouts in both directions.
    int id = 0;
    int server_version = 0;
    std::int32_t client_id = 0;
    bool started = false;
    bool open = true;
    // Set when the connection must end once the outbox is drained; writer performs that close.
    bool close_after_flush = false;
    std::deque<std::string> outbox;
    tarnwick::rt::Notify outbox_ready;
    std::map<std::int32_t, int> active;  // req id -> request message id
    std::size_t handled = 0;             // requests read after the handshake

    void send(const std::vector<std::string>& fields) { send_bytes(wire_frame(fields)); }
    void send_bytes(std::string bytes) {
        // Anything queued after close is dropped.
        if (!open) return;
        outbox.push_back(std::move(bytes));
        outbox_ready.notify_all();
    }
    // Repeat calls do nothing. Shutting down and closing the socket makes pending reads and writes
    // fail. The notify wakes a writer idle on an empty outbox, so it sees open is false and exits.
    void close() {
        if (!open) return;
        open = false;
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        outbox_ready.notify_all();
    }
};

// Shared by accept_loop, every serve coroutine and the TwsGateway methods. Connections stay in the
// list after they close, so ids and counts remain available.
struct TwsGateway::State {
    State(asio::io_context& context, TwsGatewayScript s) : acceptor(context), script(std::move(s)) {}
    tcp::acceptor acceptor;
    TwsGatewayScript script;
    std::vector<TwsRequestRecord> records;
    std::vector<std::string> violations;
    std::vector<std::int32_t> start_ids;
    std::vector<std::shared_ptr<GatewayConnection>> connections;
    int accepted = 0;

    void violation(const GatewayConnection& c, std::string text) {
        violations.push_back("connection " + std::to_string(c.id) + ": " + std::move(text));
    }

    // An id is taken if the script reserves it or another open connection has already completed
    // START_API with it. The asking connection is not yet started when serve checks this, so it
    // does not match itself.
    bool client_id_taken(std::int32_t id) const {
        if (script.client_ids_in_use.count(id)) return true;
        for (const auto& c : connections) {
            if (c->open && c->started && c->client_id == id) return true;
        }
        return false;
    }

    // Error message: id, version "2", request id (-1 for connection-level notices), code and text.
    void error(GatewayConnection& c, std::int32_t id, int code, const std::string& text) {
        std::vector<std::string> f{std::to_string(ERR_MSG), "2", std::to_string(id), std::to_string(code), text};
        if (c.server_version >= 166) f.push_back("");  // advanced order reject JSON
        c.send(f);
    }

    // With a market maker, the L2 layout is used; it also carries the maker name and, from server
    // version 146, one more trailing field. Without one, the plain depth layout is used.
    void depth_row(GatewayConnection& c, std::int32_t req_id, const TwsDepthRowSpec& r) {
        if (r.market_maker) {
            std::vector<std::string> f{std::to_string(MARKET_DEPTH_L2),
                                       "1",
                                       std::to_string(req_id),
                                       std::to_string(r.position),
                                       *r.market_maker,
                                       std::to_string(r.operation),
                                       std::to_string(r.side),
                                       num(r.price),
                                       r.size};
            if (c.server_version >= 146) f.push_back("1");
            c.send(f);
        } else {
            c.send({std::to_string(MARKET_DEPTH), "1", std::to_string(req_id), std::to_string(r.position),
                    std::to_string(r.operation), std::to_string(r.side), num(r.price), r.size});
        }
    }

    void trade(GatewayConnection& c, std::int32_t req_id, const TwsTradeSpec& t) {
        c.send({std::to_string(TICK_BY_TICK), std::to_string(req_id), "2", std::to_string(t.time), num(t.price), t.size,
                "0", t.exchange, t.special_conditions});
    }

    void tick(GatewayConnection& c, std::int32_t req_id, const TwsTickSpec& t) {
        switch (t.kind) {
            case TwsTickSpec::Kind::price:
                // Price ticks carry two more fixed fields after the value; size and string ticks
                // end at the value.
                c.send({std::to_string(TICK_PRICE), "6", std::to_string(req_id), std::to_string(t.tick_type), t.value,
                        "100", "0"});
                break;
            case TwsTickSpec::Kind::size:
                c.send({std::to_string(TICK_SIZE), "6", std::to_string(req_id), std::to_string(t.tick_type), t.value});
                break;
            case TwsTickSpec::Kind::string:
                c.send(
                    {std::to_string(TICK_STRING), "6", std::to_string(req_id), std::to_string(t.tick_type), t.value});
                break;
        }
    }

    // The layout depends on server version. Below 164, a version field follows the message id, and
    // 110 to 163 add a size-multiplier field. 152 and up add a stock type; 163 alone adds one more
    // trailing value, and 164 and up add three.
    void contract(GatewayConnection& c, std::int32_t req_id, const TwsContractSpec& k) {
        const int sv = c.server_version;
        std::vector<std::string> f{std::to_string(CONTRACT_DATA)};
        if (sv < 164) f.push_back("8");
        f.insert(f.end(), {std::to_string(req_id), k.symbol, "STK", "", "0", "", "SMART", "USD", k.symbol, "NMS", "NMS",
                           std::to_string(k.con_id), "0.01"});
        if (sv >= 110 && sv < 164) f.push_back("1");  // md size multiplier
        f.insert(f.end(), {"",
                           "ACTIVETIM,LMT,MKT",
                           "SMART,NASDAQ,ARCA",
                           "1",
                           "0",
                           k.long_name,
                           k.primary_exchange,
                           "",
                           k.industry,
                           k.category,
                           k.subcategory,
                           "US/Eastern",
                           "20261216:0400-20261216:2000",
                           "20261216:0930-20261216:1600",
                           "",
                           "",
                           "0",
                           "1",
                           "",
                           "",
                           "26,26",
                           ""});
        if (sv >= 152) f.push_back("COMMON");
        if (sv >= 163 && sv < 164) f.push_back("0.0001");
        if (sv >= 164) f.insert(f.end(), {"0.0001", "0.0001", "100"});
        c.send(f);
    }
};

namespace {

using State = TwsGateway::State;

// terminated is false when bytes follow the last NUL.
struct Fields {
    std::vector<std::string> values;
    bool terminated = true;
};

// Example: "1\0ab\0" gives {"1","ab"} and stays terminated, while "1\0ab" gives {"1"} with
// terminated false, and "ab" is dropped. Two NULs in a row yield an empty field.
Fields split(const std::string& payload) {
    Fields out;
    std::string current;
    for (char ch : payload) {
        if (ch == '\0') {
            out.values.push_back(std::move(current));
            current.clear();
        } else {
            current += ch;
        }
    }
    if (!current.empty()) out.terminated = false;
    return out;
}

// Rejects empty strings, trailing characters and out-of-range values; "12x" fails because ptr
// stops before the end.
std::optional<std::int64_t> to_int(const std::string& s) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Same rules for doubles. std::from_chars also rejects leading whitespace and a leading plus sign,
// so such fields count as violations.
std::optional<double> to_double(const std::string& s) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

/// Reads fields in order, noting every problem as a violation.
struct Cursor {
    // at starts at 1, which skips field 0, the message id. Reading past the end yields empty
    // strings instead of failing, so parsing always reaches expect_end.
    State& state;
    GatewayConnection& c;
    const std::vector<std::string>& f;
    std::string what;
    std::size_t at = 1;  // after the message id

    std::string text() { return at < f.size() ? f[at++] : std::string(); }
    std::int64_t integer(const char* name) {
        auto s = text();
        auto v = to_int(s);
        if (!v) state.violation(c, what + ": field " + name + " is not an integer: '" + s + "'");
        // A bad value is recorded and read as 0, so parsing continues, and one request can log
        // several violations.
        return v.value_or(0);
    }
    double number(const char* name) {
        auto s = text();
        auto v = to_double(s);
        if (!v) state.violation(c, what + ": field " + name + " is not a number: '" + s + "'");
        return v.value_or(0);
    }
    bool flag(const char* name) {
        auto s = text();
        if (s != "0" && s != "1") state.violation(c, what + ": field " + name + " is not a boolean: '" + s + "'");
        // Anything but "1" reads as false, including a value already reported as bad.
        return s == "1";
    }
    void expect_version(int version) {
        auto v = integer("version");
        // A non-integer version is reported by integer() and, read as 0, also reports a mismatch.
        if (v != version) {
            state.violation(c,
                            what + ": message version " + std::to_string(v) + ", expected " + std::to_string(version));
        }
    }
    void expect_empty(const char* name) {
        auto s = text();
        if (!s.empty()) state.violation(c, what + ": field " + name + " should be empty, got '" + s + "'");
    }
    void expect_end() {
        // at never moves past f.size(), so this catches fields left unread. A field missing at the
        // end reads as empty, and the typed readers report that.
        if (f.size() != at) {
            state.violation(c, what + ": " + std::to_string(f.size()) + " fields, expected " + std::to_string(at) +
                                   " for server version " + std::to_string(c.server_version));
        }
    }
};

// Reads the contract fields in wire order; the primary exchange, when present, sits between
// exchange and currency.
void read_contract(Cursor& r, TwsRequestRecord& rec, bool with_primary_exchange) {
    rec.con_id = static_cast<std::int32_t>(r.integer("conId"));
    rec.symbol = r.text();
    rec.sec_type = r.text();
    rec.last_trade_date = r.text();
    rec.strike = r.number("strike");
    rec.right = r.text();
    rec.multiplier = r.text();
    rec.exchange = r.text();
    if (with_primary_exchange) rec.primary_exchange = r.text();
    rec.currency = r.text();
    rec.local_symbol = r.text();
    rec.trading_class = r.text();
}

// Answers from the script. Every non-cancel request for a listed unknown symbol gets error 200,
// and depth may be rejected outright. Otherwise the request id goes into active with its kind, so
// the push methods can reach it, and the scripted data is sent. Contract requests are not added to
// active.
void answer(State& s, GatewayConnection& c, const TwsRequestRecord& rec) {
    const auto id = rec.req_id;
    const bool unknown = s.script.unknown_symbols.count(rec.symbol) > 0;
    switch (rec.msg_id) {
        case REQ_MKT_DEPTH:
            if (unknown) return s.error(c, id, 200, "No security definition has been found for the request");
            if (s.script.depth_rejection) {
                return s.error(c, id, s.script.depth_rejection->first, s.script.depth_rejection->second);
            }
            c.active[id] = REQ_MKT_DEPTH;
            // Scripted notices go out as error messages before the first depth row.
            for (const auto& [code, text] : s.script.depth_notices) s.error(c, id, code, text);
            for (const auto& row : s.script.depth_rows) s.depth_row(c, id, row);
            break;
        case REQ_TICK_BY_TICK_DATA:
            if (unknown) return s.error(c, id, 200, "No security definition has been found for the request");
            c.active[id] = REQ_TICK_BY_TICK_DATA;
            for (const auto& t : s.script.trades) s.trade(c, id, t);
            break;
        case REQ_MKT_DATA:
            if (unknown) return s.error(c, id, 200, "No security definition has been found for the request");
            c.active[id] = REQ_MKT_DATA;
            for (const auto& t : s.script.ticks) s.tick(c, id, t);
            break;
        case REQ_CONTRACT_DATA:
            if (unknown) return s.error(c, id, 200, "No security definition has been found for the request");
            // Every scripted contract with the same symbol is sent; with no match, only the end
            // marker goes out.
            for (const auto& k : s.script.contracts) {
                if (k.symbol == rec.symbol) s.contract(c, id, k);
            }
            c.send({std::to_string(CONTRACT_DATA_END), "1", std::to_string(id)});
            break;
        case CANCEL_MKT_DEPTH:
        case CANCEL_TICK_BY_TICK_DATA:
        // Cancels remove the id whatever kind it was registered under; an id that is not active is
        // a no-op.
        case CANCEL_MKT_DATA: c.active.erase(id); break;
        default: break;
    }
}

// Requests that are empty or whose message id is not an integer are logged as violations only.
// Others are recorded, and only the known ids are checked against a layout and answered.
void handle_request(State& s, GatewayConnection& c, const std::string& payload) {
    const auto parsed = split(payload);
    const auto& f = parsed.values;
    // A missing final NUL is reported, but the fields before it are still used.
    if (!parsed.terminated) s.violation(c, "message without a final NUL");
    if (f.empty()) return s.violation(c, "empty message");
    const auto msg_id = to_int(f[0]);
    if (!msg_id) return s.violation(c, "bad message id '" + f[0] + "'");
    const int sv = c.server_version;

    TwsRequestRecord rec;
    rec.connection = c.id;
    rec.client_id = c.client_id;
    rec.msg_id = static_cast<int>(*msg_id);
    rec.fields = f;
    // Violations from this request are prefixed with "message <id>".
    Cursor r{s, c, f, "message " + f[0]};

    // Fields that depend on the version must be read in exactly this order; a field missing or
    // added on the client side shifts everything after it and shows up as a typed-read or count
    // violation.
    switch (rec.msg_id) {
        case REQ_MKT_DEPTH:
            rec.name = "REQ_MKT_DEPTH";
            r.expect_version(5);
            rec.req_id = static_cast<std::int32_t>(r.integer("reqId"));
            // Depth requests carry the primary exchange only from server version 149; the other
            // requests here always do.
            read_contract(r, rec, sv >= 149);
            rec.num_rows = static_cast<std::int32_t>(r.integer("numRows"));
            if (sv >= 146) rec.smart_depth = r.flag("isSmartDepth");
            r.expect_empty("mktDepthOptions");
            break;
        case CANCEL_MKT_DEPTH:
            rec.name = "CANCEL_MKT_DEPTH";
            r.expect_version(1);
            rec.req_id = static_cast<std::int32_t>(r.integer("reqId"));
            if (sv >= 146) rec.smart_depth = r.flag("isSmartDepth");
            break;
        // Unlike the other requests, the tick-by-tick request has no version field.
        case REQ_TICK_BY_TICK_DATA:
            rec.name = "REQ_TICK_BY_TICK_DATA";
            rec.req_id = static_cast<std::int32_t>(r.integer("reqId"));
            read_contract(r, rec, true);
            rec.tick_type = r.text();
            if (sv >= 140) {
                rec.number_of_ticks = static_cast<std::int32_t>(r.integer("numberOfTicks"));
                rec.ignore_size = r.flag("ignoreSize");
            }
            break;
        case CANCEL_TICK_BY_TICK_DATA:
            rec.name = "CANCEL_TICK_BY_TICK_DATA";
            rec.req_id = static_cast<std::int32_t>(r.integer("reqId"));
            break;
        case REQ_MKT_DATA:
            rec.name = "REQ_MKT_DATA";
            r.expect_version(11);
            rec.req_id = static_cast<std::int32_t>(r.integer("reqId"));
            read_contract(r, rec, true);
            // A true delta-neutral flag is itself a violation. No delta-neutral fields are read
            // after it, so any that follow show up as extra fields.
            if (r.flag("deltaNeutralContract")) s.violation(c, "REQ_MKT_DATA: unexpected delta-neutral contract");
            rec.generic_ticks = r.text();
            rec.snapshot = r.flag("snapshot");
            if (sv >= 114) rec.regulatory_snapshot = r.flag("regulatorySnapshot");
            r.expect_empty("mktDataOptions");
            break;
        case CANCEL_MKT_DATA:
            rec.name = "CANCEL_MKT_DATA";
            r.expect_version(2);
            rec.req_id = static_cast<std::int32_t>(r.integer("reqId"));
            break;
        case REQ_CONTRACT_DATA:
            rec.name = "REQ_CONTRACT_DATA";
            r.expect_version(8);
            rec.req_id = static_cast<std::int32_t>(r.integer("reqId"));
            read_contract(r, rec, true);
            rec.include_expired = r.flag("includeExpired");
            r.expect_empty("secIdType");
            r.expect_empty("secId");
            if (sv >= 176) r.expect_empty("issuerId");
            break;
        default:
            s.violation(c, "unexpected message id " + f[0]);
            // Unknown ids are still recorded with their raw fields, but get no layout check and no
            // answer.
            s.records.push_back(std::move(rec));
            return;
    }
    r.expect_end();
    // The stock/SMART/USD check covers any request that named a symbol, and every depth request
    // even with an empty symbol. Cancels carry no contract, so they skip it.
    if (!rec.symbol.empty() || rec.msg_id == REQ_MKT_DEPTH) {
        if (rec.sec_type != "STK" || rec.exchange != "SMART" || rec.currency != "USD") {
            s.violation(c, rec.name + ": contract is not a SMART-routed USD stock (secType '" + rec.sec_type +
                               "', exchange '" + rec.exchange + "', currency '" + rec.currency + "')");
        }
    }
    s.records.push_back(rec);
    answer(s, c, rec);
}

// Reads one length-prefixed frame. It returns nothing on any read error or on a declared length
// above 1 MiB, and serve treats either as the end of the connection.
asio::awaitable<std::optional<std::string>> read_frame(GatewayConnection& c) {
    std::uint8_t header[4];
    error_code ec;
    co_await asio::async_read(c.socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | header[3];
    if (n > (1u << 20)) co_return std::nullopt;
    std::string payload(n, '\0');
    co_await asio::async_read(c.socket, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return payload;
}

// Pops one frame at a time and writes it whole. With an empty outbox, it either closes
// (close_after_flush) or waits on outbox_ready, which send_bytes and close both signal. A write
// error ends the loop without closing the connection.
asio::awaitable<void> writer(std::shared_ptr<GatewayConnection> c) {
    try {
        while (c->open) {
            if (c->outbox.empty()) {
                if (c->close_after_flush) {
                    c->close();
                    break;
                }
                co_await tarnwick::rt::wait_any(c->outbox_ready);
                continue;
            }
            auto bytes = std::move(c->outbox.front());
            c->outbox.pop_front();
            error_code ec;
            co_await asio::async_write(c->socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
    } catch (const std::exception&) {
    }
}

/// A hung gateway still learns from its kernel that the client closed (FIN) or reset the
/// connection, without reading what is queued before it.
asio::awaitable<void> wait_for_peer_close(GatewayConnection& c) {
    // Polls every 5 ms instead of reading, so queued requests stay unread. POLLRDHUP is a Linux
    // extension. The loop also ends once the connection is closed elsewhere.
    asio::steady_timer timer(c.socket.get_executor());
    while (c.open) {
        pollfd p{c.socket.native_handle(), POLLRDHUP, 0};
        // A zero timeout keeps poll from blocking the executor thread.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) co_return;
        timer.expires_after(std::chrono::milliseconds(5));
        error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// Handles one connection through the hello, START_API and the request loop. Every exit path closes
// the connection, except the client-id clash, which leaves the close to writer.
asio::awaitable<void> serve(std::shared_ptr<State> s, std::shared_ptr<GatewayConnection> c) {
    // Hello: "API\0" then a framed "vMIN..MAX".
    char api[4];
    error_code ec;
    co_await asio::async_read(c->socket, asio::buffer(api), asio::redirect_error(asio::use_awaitable, ec));
    // close() returns void, so this both closes the connection and ends the coroutine.
    if (ec) co_return c->close();
    if (std::string(api, 4) != std::string("API\0", 4)) {
        s->violation(*c, "hello does not start with API\\0");
        co_return c->close();
    }
    auto range = co_await read_frame(*c);
    if (!range) co_return c->close();
    // The script can drop the connection here, after the version range is read and before any
    // answer.
    if (s->script.close_during_handshake) co_return c->close();
    int client_min = 0, client_max = 0;
    if (std::sscanf(range->c_str(), "v%d..%d", &client_min, &client_max) != 2) {
        s->violation(*c, "bad version range '" + *range + "'");
        co_return c->close();
    }
    // Example: a script version of 176 with a client range "v100..151" negotiates 151. With
    // "v180..190" the result is 176, below 180, so the connection closes without an answer.
    const int version = std::min(s->script.server_version, client_max);
    if (version < client_min) co_return c->close();
    c->server_version = version;
    // The writer starts only now so that the first answer is the version.
    asio::co_spawn(c->socket.get_executor(), writer(c), asio::detached);
    // The first answer is the negotiated version and the scripted connection time, framed like any
    // message.
    c->send({std::to_string(version), s->script.connection_time});

    auto start = co_await read_frame(*c);
    if (!start) co_return c->close();
    {
        const auto parsed = split(*start);
        const auto& f = parsed.values;
        // START_API has 4 fields from version 72 on, otherwise 3. The client id is the third; the
        // fourth field is not checked.
        const std::size_t expected = version >= 72 ? 4 : 3;
        if (f.size() != expected || f[0] != std::to_string(START_API) || f[1] != "2" || !to_int(f[2]) ||
            !parsed.terminated) {
            s->violation(*c, "bad START_API message (" + std::to_string(f.size()) + " fields)");
            co_return c->close();
        }
        c->client_id = static_cast<std::int32_t>(*to_int(f[2]));
        // Every START_API client id is logged, including rejected ones.
        s->start_ids.push_back(c->client_id);
        if (s->client_id_taken(c->client_id)) {
            s->error(*c, -1, 326,
                     "Unable to connect as the client id is already in use. Retry with a unique client id.");
            c->close_after_flush = true;  // the answer must reach the client before the close
            // An extra wake-up, so a writer idle on an empty outbox re-checks close_after_flush.
            c->outbox_ready.notify_all();
            co_return;
        }
        // From here on, this connection counts for client_id_taken.
        c->started = true;
    }
    // The greeting after START_API: managed accounts, next valid id 1, and a notice with request
    // id -1.
    c->send({std::to_string(MANAGED_ACCTS), "1", "DU1234567"});
    c->send({std::to_string(NEXT_VALID_ID), "1", "1"});
    s->error(*c, -1, 2104, "Market data farm connection is OK:usfarm");

    while (c->open) {
        // The deaf connection stops reading after deaf_after_requests requests but stays open
        // until the peer hangs up; with 0, it reads no request at all.
        if (c->id == s->script.deaf_connection && c->handled >= s->script.deaf_after_requests) {
            co_await wait_for_peer_close(*c);
            break;
        }
        auto payload = co_await read_frame(*c);
        if (!payload) break;
        // handled counts every frame read after START_API, including malformed ones.
        ++c->handled;
        handle_request(*s, *c, *payload);
    }
    c->close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
    for (;;) {
        error_code ec;
        auto socket = co_await s->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Disables Nagle, so small frames are not held back.
        socket.set_option(tcp::no_delay(true), ec);
        auto c = std::make_shared<GatewayConnection>(std::move(socket));
        // Ids start at 1 and follow accept order, which is the numbering deaf_connection refers
        // to.
        c->id = ++s->accepted;
        s->connections.push_back(c);
        asio::co_spawn(s->acceptor.get_executor(), serve(s, c), asio::detached);
    }
}

}  // namespace

TwsGateway::TwsGateway(asio::io_context& context, TwsGatewayScript script)
    : state_(std::make_shared<State>(context, std::move(script))) {
    // Port 0 lets the system pick a port, which port() then reports.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // accept_loop holds the shared State, so the State lives until the acceptor is closed and the
    // coroutine ends.
    asio::co_spawn(context, accept_loop(state_), asio::detached);
}

// Closing the acceptor ends accept_loop, and close_all shuts every socket, so the serve and writer
// coroutines finish.
TwsGateway::~TwsGateway() {
    error_code ignored;
    state_->acceptor.close(ignored);
    close_all();
}

std::uint16_t TwsGateway::port() const { return state_->acceptor.local_endpoint().port(); }

std::vector<TwsRequestRecord> TwsGateway::requests() const { return state_->records; }

// Filters by the name handle_request assigns, e.g. "REQ_MKT_DEPTH"; records of unknown ids have an
// empty name.
std::vector<TwsRequestRecord> TwsGateway::requests(const std::string& name) const {
    std::vector<TwsRequestRecord> out;
    for (const auto& r : state_->records) {
        if (r.name == name) out.push_back(r);
    }
    return out;
}

std::vector<std::string> TwsGateway::violations() const { return state_->violations; }
std::vector<std::int32_t> TwsGateway::start_api_client_ids() const { return state_->start_ids; }
int TwsGateway::connections_accepted() const { return state_->accepted; }

// Closed connections stay in the list and only count while open.
int TwsGateway::connections_open() const {
    int open = 0;
    for (const auto& c : state_->connections) open += c->open ? 1 : 0;
    return open;
}

// Every row goes to every active depth subscription on every connection, in ascending request id
// within each connection.
void TwsGateway::push_depth_rows(const std::vector<TwsDepthRowSpec>& rows) {
    for (auto& c : state_->connections) {
        for (const auto& [id, kind] : c->active) {
            if (kind != REQ_MKT_DEPTH) continue;
            for (const auto& row : rows) state_->depth_row(*c, id, row);
        }
    }
}

void TwsGateway::push_trades(const std::vector<TwsTradeSpec>& trades) {
    for (auto& c : state_->connections) {
        for (const auto& [id, kind] : c->active) {
            if (kind != REQ_TICK_BY_TICK_DATA) continue;
            for (const auto& t : trades) state_->trade(*c, id, t);
        }
    }
}

void TwsGateway::push_ticks(const std::vector<TwsTickSpec>& ticks) {
    for (auto& c : state_->connections) {
        for (const auto& [id, kind] : c->active) {
            if (kind != REQ_MKT_DATA) continue;
            for (const auto& t : ticks) state_->tick(*c, id, t);
        }
    }
}

// Builds a plain depth message with caller-chosen fields after the request id, bypassing
// depth_row's layout.
void TwsGateway::push_raw_depth_fields(const std::vector<std::string>& fields_after_req_id) {
    for (auto& c : state_->connections) {
        for (const auto& [id, kind] : c->active) {
            if (kind != REQ_MKT_DEPTH) continue;
            std::vector<std::string> f{std::to_string(MARKET_DEPTH), "1", std::to_string(id)};
            f.insert(f.end(), fields_after_req_id.begin(), fields_after_req_id.end());
            c->send(f);
        }
    }
}

// Raw bytes are sent unframed to every connection, including ones not yet started. Closed
// connections drop them in send_bytes.
void TwsGateway::push_bytes(const std::string& bytes) {
    for (auto& c : state_->connections) c->send_bytes(bytes);
}

void TwsGateway::close_all() {
    // close is idempotent, so already closed connections are unaffected.
    for (auto& c : state_->connections) c->close();
}

}  // namespace orlo_test
