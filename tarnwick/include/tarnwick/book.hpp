#pragma once

// The live Level-II book of one symbol and its aggregation into the display ladder.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick {

/// One change of one depth position, as it travels on the depth channel.
struct DepthUpdate {
    std::string exchange;  // empty when the source gives no attribution
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;
    std::uint8_t side = 0;       // 0 bid, 1 ask
    std::uint8_t operation = 0;  // 0 insert, 1 update, 2 delete
};

struct BookEntry {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
};

using BookSide = std::unordered_map<std::int32_t, BookEntry>;

struct L2Book {
    std::string symbol;
    BookSide bids;
    BookSide asks;
    std::chrono::steady_clock::time_point last_update;
    std::uint64_t update_count = 0;
};

/// One row of the display ladder.
struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> exchanges;  // largest size first
};

namespace book {

L2Book make(std::string symbol);
/// Applies one update; the exchange text moves into the book (or is released with a removed
/// position). `last_update` becomes `now`: a consumer that takes a run of queued updates at once
/// reads the clock once for the run, since on the consumer's side they are applied together.
void apply(L2Book& book, DepthUpdate&& update, std::chrono::steady_clock::time_point now);
/// As above, stamped with the clock read now.
void apply(L2Book& book, DepthUpdate&& update);
/// As above, copying the exchange text.
void apply(L2Book& book, const DepthUpdate& update);
std::optional<double> best_bid(const L2Book& book);
std::optional<double> best_ask(const L2Book& book);
/// Levels best first (descending for bids), at most `max_levels` of them.
std::vector<AggregatedLevel> aggregate(const BookSide& side, std::size_t max_levels, bool descending);

}  // namespace book
}  // namespace tarnwick
