/*
 * Bridges the TWS client to this program's own market types. `connect` walks through successive
 * client ids until the gateway accepts one. Each `subscribe_*` function opens a bounded channel,
 * spawns a coroutine on the client's executor that reads one TWS subscription, converts each item
 * and sends it on, and returns the receiving end. A task stops when its stream yields neither an
 * item nor an error, or when its receiver is gone; errors are only logged. The free helpers turn
 * gateway values into whole shares, a UTC clock string and an RT Volume VWAP.
 */
#include <tarnwick/tws/ibkr.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <tarnwick/log.hpp>
#include <tarnwick/rt/notify.hpp>
#include <tarnwick/rt/task.hpp>

#include "tws/client.hpp"

namespace tarnwick::ibkr {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("tarnwick::ibkr"); }

/// Counts one market message in the connection's health record, when it has one.
void count_message(const ClientHandle& client) noexcept {
    // `health()` may return null, in which case nothing is counted; otherwise the message is
    // stamped with the coarse clock.
    if (auto* health = client->health()) feed_health::note_message(*health, coarse_now_ns());
}

DepthUpdate to_depth_update(const tws::DepthRow& row) {
    DepthUpdate update;
    // Rows without a market maker get an empty exchange rather than staying absent.
    update.exchange = row.market_maker.value_or(std::string());
    update.price = row.price;
    // Sizes can be NaN when the decimal field did not parse; `size_to_shares` turns that into 0.
    update.size = size_to_shares(row.size);
    update.position = row.position;
    // The wire uses 0 for ask and 1 for bid. The output swaps them, so a bid becomes 0 and an ask,
    // or any other value, becomes 1.
    update.side = row.side == 1 ? 0 : 1;
    // Insert (0) and delete (2) pass through. Every other value, including out-of-range ones, is
    // treated as an update (1).
    update.operation = row.operation == 0 ? 0 : row.operation == 2 ? 2 : 1;
    return update;
}

asio::awaitable<void> depth_task(ClientHandle client, tws::Contract contract, std::string symbol, std::int32_t rows,
                                 rt::Sender<DepthUpdate> depth) {
    // The trailing `true` requests smart depth, matching the log line in `subscribe_depth`.
    auto subscription = client->market_depth(contract, rows, true);
    if (!subscription) {
        logger()->error("Failed to subscribe to market depth for {}: {}", symbol, subscription.error().message);
        co_return;
    }
    logger()->info("Market depth subscription active for {}", symbol);
    for (;;) {
        // `next` holds a depth item, an `Error`, or another alternative, which the final `else`
        // treats as the end of the stream.
        auto next = co_await subscription->next();
        if (auto* item = std::get_if<tws::DepthItem>(&next)) {
            if (auto* row = std::get_if<tws::DepthRow>(item)) {
                count_message(client);
                // `send` yields false once the receiver has been dropped, so no one is left to
                // forward to.
                if (!co_await depth.send(to_depth_update(*row))) {
                    logger()->debug("Depth receiver dropped for {}", symbol);
                    break;
                }
            } else {
                logger()->warn("Depth notice for {}: {}", symbol, std::get<tws::Notice>(*item).message);
            }
        } else if (auto* error = std::get_if<Error>(&next)) {
            // Errors do not end the loop; the task keeps waiting for further items.
            logger()->warn("Depth error for {}: {}", symbol, error->message);
        } else {
            break;
        }
    }
    logger()->warn("Market depth stream ended for {}", symbol);
    // On every exit after a successful subscribe, the health record is marked ended before the
    // subscription is released.
    if (auto* health = client->health()) feed_health::note_ended(*health);
    subscription->release();
}

asio::awaitable<void> trade_task(ClientHandle client, tws::Contract contract, std::string symbol,
                                 rt::Sender<TradeUpdate> trades) {
    // All trades with no tick count limit and sizes kept.
    auto subscription = client->tick_by_tick(contract, "AllLast", 0, false);
    if (!subscription) {
        logger()->error("Failed to subscribe to trades for {}: {}", symbol, subscription.error().message);
        co_return;
    }
    logger()->info("Trade tick subscription active for {}", symbol);
    for (;;) {
        auto next = co_await subscription->next();
        if (auto* trade = std::get_if<tws::TickByTickLast>(&next)) {
            count_message(client);
            TradeUpdate update;
            // The trade time is reduced to its UTC time of day, so the date is dropped.
            update.time = utc_time_of_day(trade->time);
            // `next` is a local value that is not read again, so its exchange text can be moved
            // out.
            update.exchange = std::move(trade->exchange);
            update.price = trade->price;
            update.size = size_to_shares(trade->size);
            if (!co_await trades.send(std::move(update))) {
                logger()->debug("Trade receiver dropped for {}", symbol);
                break;
            }
        } else if (auto* error = std::get_if<Error>(&next)) {
            logger()->warn("Trade tick error for {}: {}", symbol, error->message);
        } else {
            break;
        }
    }
    logger()->warn("Trade tick stream ended for {}", symbol);
}

asio::awaitable<void> volume_task(ClientHandle client, tws::Contract contract, std::string symbol,
                                  rt::Sender<RtVolumeUpdate> volume) {
    auto subscription = client->market_data(contract, "233", false, false);
    if (!subscription) {
        logger()->error("Failed to subscribe to RT Volume for {}: {}", symbol, subscription.error().message);
        co_return;
    }
    logger()->info("RT Volume subscription active for {}", symbol);
    for (;;) {
        auto next = co_await subscription->next();
        if (auto* item = std::get_if<tws::MarketDataItem>(&next)) {
            if (auto* size = std::get_if<tws::TickSize>(item)) {
                // Only the volume size tick is forwarded. It is sent with a VWAP of 0.0, and other
                // size ticks are skipped without being counted.
                if (size->tick_type != tws::tick_type_volume) continue;
                count_message(client);
                if (!co_await volume.send(RtVolumeUpdate{size->size, 0.0})) {
                    logger()->debug("Volume receiver dropped for {}", symbol);
                    break;
                }
            } else if (auto* text = std::get_if<tws::TickString>(item)) {
                if (text->tick_type != tws::tick_type_rt_volume) continue;
                // RT Volume strings whose VWAP field cannot be parsed are dropped without being
                // counted as messages.
                const auto vwap = rtvolume_vwap(text->value);
                if (!vwap) continue;
                count_message(client);
                // String ticks carry only the VWAP, with volume 0.0, so each update fills exactly
                // one of its two fields.
                if (!co_await volume.send(RtVolumeUpdate{0.0, *vwap})) {
                    logger()->debug("RtVolume receiver dropped for {}", symbol);
                    break;
                }
            }
        } else if (auto* error = std::get_if<Error>(&next)) {
            logger()->warn("RT Volume tick error for {}: {}", symbol, error->message);
        } else {
            break;
        }
    }
    logger()->warn("RT Volume stream ended for {}", symbol);
}

}  // namespace

// Only these two codes lead `connect` to try the next client id; every other error ends it at
// once.
bool retry_with_next_client_id(const Error& error) noexcept {
    switch (error.code) {
        case ErrorCode::client_id_in_use:
        case ErrorCode::handshake_closed: return true;
        default: return false;
    }
}

// Returns the first client that connects. Ids are tried from `settings.client_id` upward, one per
// attempt, up to `connect_attempts` attempts.
asio::awaitable<Result<ClientHandle>> connect(const TwsSettings& settings, std::shared_ptr<FeedHealth> health) {
    const auto address = gateway_address(settings);
    std::optional<Error> last_error;
    for (int attempt = 0; attempt < connect_attempts; ++attempt) {
        // The id is widened before adding so that it cannot overflow. For example, a base id of
        // 2147483646 gives 2147483646, then 2147483647, and the loop stops there.
        const std::int64_t wide_id = std::int64_t{settings.client_id} + attempt;
        if (wide_id > std::numeric_limits<std::int32_t>::max()) break;  // no id left to try
        const auto id = static_cast<std::int32_t>(wide_id);
        const std::string retry =
            attempt == 0 ? std::string()
                         : ", retry " + std::to_string(attempt + 1) + "/" + std::to_string(connect_attempts);
        logger()->info("Connecting to IBKR at {} (client_id={}{})", address, id, retry);

        tws::ClientOptions options;
        options.health = health;
        auto client = co_await tws::Client::connect(address, id, options);
        // Checked before looking at the result, so cancellation stops the loop instead of being
        // taken as a reason to retry.
        co_await rt::throw_if_aborted();  // an aborted connect ends here, not with the next id
        if (client) {
            if (attempt == 0) {
                logger()->info("Connected to IBKR at {}", address);
            } else {
                logger()->warn("Connected with alternate client_id={} (original {} was in use)", id,
                               settings.client_id);
            }
            co_return std::move(*client);
        }
        Error error = std::move(client).error();
        // The error is returned at once when it is not retryable, when no attempt is left, or when
        // the id cannot be raised any further.
        if (!retry_with_next_client_id(error) || attempt + 1 >= connect_attempts ||
            id == std::numeric_limits<std::int32_t>::max()) {
            co_return error;
        }
        logger()->warn("Client ID {} in use, trying {}", id, std::int64_t{id} + 1);
        last_error = std::move(error);
    }
    // If the loop ends without returning, the last retryable error is returned, or a generic error
    // when none was recorded.
    co_return last_error.value_or(Error{"no client id left to try"});
}

rt::Receiver<DepthUpdate> subscribe_depth(ClientHandle client, std::string symbol, std::int32_t rows) {
    logger()->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    auto [tx, rx] = rt::make_channel<DepthUpdate>(depth_capacity);
    // The executor is read before `client` is moved into the task below; the reverse order would
    // use a moved-from handle.
    auto executor = client->executor();
    auto contract = tws::stock_contract(symbol);
    // The task owns the client handle, the contract and the sender. The caller keeps only the
    // receiver, and dropping it ends the task at its next send.
    rt::Task::spawn(executor,
                    depth_task(std::move(client), std::move(contract), std::move(symbol), rows, std::move(tx)));
    return std::move(rx);
}

rt::Receiver<TradeUpdate> subscribe_trades(ClientHandle client, std::string symbol) {
    logger()->info("Subscribing to tick-by-tick trades for {}", symbol);
    auto [tx, rx] = rt::make_channel<TradeUpdate>(trades_capacity);
    auto executor = client->executor();
    auto contract = tws::stock_contract(symbol);
    rt::Task::spawn(executor, trade_task(std::move(client), std::move(contract), std::move(symbol), std::move(tx)));
    return std::move(rx);
}

rt::Receiver<RtVolumeUpdate> subscribe_rtvolume(ClientHandle client, std::string symbol) {
    logger()->info("Subscribing to RT Volume for {}", symbol);
    auto [tx, rx] = rt::make_channel<RtVolumeUpdate>(volume_capacity);
    auto executor = client->executor();
    auto contract = tws::stock_contract(symbol);
    rt::Task::spawn(executor, volume_task(std::move(client), std::move(contract), std::move(symbol), std::move(tx)));
    return std::move(rx);
}

asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(ClientHandle client, std::string symbol) {
    // Failures and empty results both yield nullopt after a warning; otherwise only the first
    // detail entry is used.
    auto details = co_await client->contract_details(tws::stock_contract(symbol));
    if (!details) {
        logger()->warn("Failed to fetch contract details for {}: {}", symbol, details.error().message);
        co_return std::nullopt;
    }
    if (details->empty()) {
        logger()->warn("No contract details found for {}", symbol);
        co_return std::nullopt;
    }
    const auto& first = details->front();
    logger()->info("{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
    co_return CompanyInfo{first.long_name, first.industry, first.category};
}

// Truncates toward zero, so 12.9 becomes 12 and -3.7 becomes -3. NaN becomes 0, and values beyond
// the int64 range saturate, since casting them would be undefined.
std::int64_t size_to_shares(double size) noexcept {
    // 2^63 is exactly representable as a double. Any value at or above it is out of range, and
    // -2^63 equals the int64 minimum exactly.
    constexpr double two_to_63 = 9223372036854775808.0;
    if (std::isnan(size)) return 0;
    if (size >= two_to_63) return std::numeric_limits<std::int64_t>::max();
    if (size <= -two_to_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(size);  // truncates toward zero
}

std::string utc_time_of_day(std::int64_t unix_seconds) {
    constexpr std::int64_t day = 86400;
    // C++ `%` keeps the sign of the dividend, so negative times are shifted into range. For
    // example, -1 gives -1, then 86399, which is "23:59:59".
    std::int64_t of_day = unix_seconds % day;
    if (of_day < 0) of_day += day;
    // `of_day` is below 86400, so hours stay below 24 and every field fits in two digits. For
    // example, 3661 gives "01:01:01".
    const auto hours = static_cast<int>(of_day / 3600);
    const auto minutes = static_cast<int>(of_day % 3600 / 60);
    const auto seconds = static_cast<int>(of_day % 60);
    char text[9];
    text[0] = static_cast<char>('0' + hours / 10);
    text[1] = static_cast<char>('0' + hours % 10);
    text[2] = ':';
    text[3] = static_cast<char>('0' + minutes / 10);
    text[4] = static_cast<char>('0' + minutes % 10);
    text[5] = ':';
    text[6] = static_cast<char>('0' + seconds / 10);
    text[7] = static_cast<char>('0' + seconds % 10);
    text[8] = '\0';
    return std::string(text, 8);
}

// Returns the fifth `;`-separated part parsed as a double. For example,
// "10.5;100;1690000000;5000;10.43;true" gives 10.43. It returns nullopt when there are fewer than
// five parts, the field is empty, or the field is not entirely a number.
std::optional<double> rtvolume_vwap(std::string_view value) {
    // Parts: last price ; last size ; time ; total volume ; VWAP ; single-trade flag
    std::size_t start = 0;
    std::string_view fifth;
    std::size_t parts = 0;
    for (;;) {
        const auto end = value.find(';', start);
        const auto part = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (parts == 4) fifth = part;
        ++parts;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // `parts <= 4` means the fifth part was never reached.
    if (parts <= 4 || fifth.empty()) return std::nullopt;
    // `from_chars` rejects a leading '+', so it is stripped here.
    if (fifth.front() == '+') fifth.remove_prefix(1);
    double vwap = 0.0;
    const auto [ptr, ec] = std::from_chars(fifth.data(), fifth.data() + fifth.size(), vwap);
    // The whole field must be consumed, so text such as "10.4x" is rejected.
    if (ptr != fifth.data() + fifth.size() || fifth.empty()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone here: overflow is infinite, underflow is zero.
        const bool underflow = fifth.find("e-") != std::string_view::npos || fifth.find("E-") != std::string_view::npos;
        if (underflow) return 0.0;
        return fifth.front() == '-' ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity();
    }
    // Any other parse error, such as text that does not start like a number, yields nullopt.
    if (ec != std::errc{}) return std::nullopt;
    return vwap;
}

}  // namespace tarnwick::ibkr
