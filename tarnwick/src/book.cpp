#include <tarnwick/book.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "book_sizes.hpp"

namespace tarnwick::book {
namespace {

// Prices that agree to four decimal places share a level: price × 10000, rounded half away from
// zero, saturated to the i64 range; a NaN price falls on key 0.
std::int64_t level_key(double price) {
    const double scaled = std::round(price * 10000.0);
    if (std::isnan(scaled)) return 0;
    if (scaled >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

// Best price of one side, ignoring NaN prices: a NaN never becomes the best price.
template <class Better>
std::optional<double> best_price(const BookSide& side, Better better) {
    std::optional<double> best;
    for (const auto& [position, entry] : side) {
        if (std::isnan(entry.price)) continue;
        if (!best || better(entry.price, *best)) best = entry.price;
    }
    return best;
}

struct EntryRef {
    std::int64_t key;
    std::int64_t size;
    std::uint32_t visit;  // order in which the side map was visited
    const BookEntry* entry;
};

}  // namespace

L2Book make(std::string symbol) {
    L2Book book;
    book.symbol = std::move(symbol);
    book.last_update = std::chrono::steady_clock::now();
    return book;
}

void apply(L2Book& book, DepthUpdate&& update, std::chrono::steady_clock::time_point now) {
    BookSide& side = update.side == 0 ? book.bids : book.asks;
    if (update.operation <= 1 && update.size != 0) {
        BookEntry& entry = side[update.position];
        entry.exchange = std::move(update.exchange);
        entry.price = update.price;
        entry.size = update.size;
    } else {
        side.erase(update.position);
    }
    book.last_update = now;
    ++book.update_count;
}

void apply(L2Book& book, DepthUpdate&& update) { apply(book, std::move(update), std::chrono::steady_clock::now()); }

void apply(L2Book& book, const DepthUpdate& update) {
    apply(book, DepthUpdate(update), std::chrono::steady_clock::now());
}

std::optional<double> best_bid(const L2Book& book) {
    return best_price(book.bids, [](double a, double b) { return a > b; });
}

std::optional<double> best_ask(const L2Book& book) {
    return best_price(book.asks, [](double a, double b) { return a < b; });
}

std::vector<AggregatedLevel> aggregate(const BookSide& side, std::size_t max_levels, bool descending) {
    std::vector<AggregatedLevel> levels;
    if (max_levels == 0 || side.empty()) return levels;

    // One sort of the entries by (level key, size descending, visit order) groups every level and
    // leaves each level's exchange list in its final order. Keys grow with the price, so walking
    // the groups forwards gives ascending prices and backwards descending ones; no comparison of
    // prices (and so no NaN) ever reaches a sort.
    std::vector<EntryRef> refs;
    refs.reserve(side.size());
    std::uint32_t visit = 0;
    for (const auto& [position, entry] : side) refs.push_back({level_key(entry.price), entry.size, visit++, &entry});
    std::sort(refs.begin(), refs.end(), [](const EntryRef& a, const EntryRef& b) {
        if (a.key != b.key) return a.key < b.key;
        if (a.size != b.size) return a.size > b.size;
        return a.visit < b.visit;
    });

    auto make_level = [](const EntryRef* first, const EntryRef* last) {
        AggregatedLevel level;
        level.exchanges.reserve(std::size_t(last - first));
        // The level price is that of the first visited entry with a numeric price (NaN when
        // there is none).
        level.price = std::numeric_limits<double>::quiet_NaN();
        std::uint32_t first_visit = std::numeric_limits<std::uint32_t>::max();
        for (const EntryRef* r = first; r != last; ++r) {
            level.total_size = add_sizes(level.total_size, r->size);
            level.exchanges.emplace_back(r->entry->exchange, r->size);
            if (!std::isnan(r->entry->price) && r->visit < first_visit) {
                first_visit = r->visit;
                level.price = r->entry->price;
            }
        }
        return level;
    };

    levels.reserve(std::min(max_levels, refs.size()));
    // A level made only of NaN prices (they all fall on key 0) goes after every numeric level.
    const EntryRef* nan_first = nullptr;
    const EntryRef* nan_last = nullptr;
    auto add_group = [&](const EntryRef* first, const EntryRef* last) {
        if (std::all_of(first, last, [](const EntryRef& r) { return std::isnan(r.entry->price); })) {
            nan_first = first;
            nan_last = last;
        } else {
            levels.push_back(make_level(first, last));
        }
    };

    const EntryRef* begin = refs.data();
    const EntryRef* end = begin + refs.size();
    if (descending) {
        for (const EntryRef* last = end; last != begin && levels.size() < max_levels;) {
            const EntryRef* first = last - 1;
            while (first != begin && (first - 1)->key == last[-1].key) --first;
            add_group(first, last);
            last = first;
        }
    } else {
        for (const EntryRef* first = begin; first != end && levels.size() < max_levels;) {
            const EntryRef* last = first + 1;
            while (last != end && last->key == first->key) ++last;
            add_group(first, last);
            first = last;
        }
    }
    if (nan_first && levels.size() < max_levels) levels.push_back(make_level(nan_first, nan_last));
    return levels;
}

}  // namespace tarnwick::book
