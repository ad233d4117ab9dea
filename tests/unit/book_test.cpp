/*
 * Tests the level-2 order book: building it with book::make, applying depth updates to bid and ask
 * positions, reading the best prices and aggregating a side into price levels. Updates are built
 * with helpers that default to a bid insert from NSDQ, and sides are built directly as position
 * maps. Aggregation groups prices by a key rounded to four decimals and totals sizes with
 * saturation. It lists each level's exchanges largest first, orders the levels by the requested
 * direction and puts NaN-priced levels last.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarnwick/book.hpp>

namespace {

using namespace tarnwick;

constexpr double nan_price = std::numeric_limits<double>::quiet_NaN();

// The defaults are side 0 (bid), operation 0 (insert) and exchange NSDQ; the tests pass other
// codes only where they matter.
DepthUpdate update(std::int32_t position, double price, std::int64_t size, std::uint8_t side = 0,
                   std::uint8_t operation = 0, std::string exchange = "NSDQ") {
    DepthUpdate u;
    u.exchange = std::move(exchange);
    u.price = price;
    u.size = size;
    u.position = position;
    u.side = side;
    u.operation = operation;
    return u;
}

// Assigns positions 0, 1, 2 and so on in the given order, without going through apply.
BookSide side_of(const std::vector<BookEntry>& entries) {
    BookSide side;
    std::int32_t position = 0;
    for (const auto& e : entries) side.emplace(position++, e);
    return side;
}

std::vector<double> prices(const std::vector<AggregatedLevel>& levels) {
    std::vector<double> out;
    for (const auto& l : levels) out.push_back(l.price);
    return out;
}

TEST(Book, NewBookIsEmpty) {
    const auto before = std::chrono::steady_clock::now();
    L2Book book = book::make("AAPL");
    EXPECT_EQ(book.symbol, "AAPL");
    EXPECT_TRUE(book.bids.empty());
    EXPECT_TRUE(book.asks.empty());
    EXPECT_EQ(book.update_count, 0u);
    EXPECT_GE(book.last_update, before);
    EXPECT_EQ(book::best_bid(book), std::nullopt);
    EXPECT_EQ(book::best_ask(book), std::nullopt);
}

TEST(Book, ApplyStoresReplacesAndRemovesPositions) {
    L2Book book = book::make("X");
    book::apply(book, update(3, 10.0, 100));
    book::apply(book, update(4, 9.9, 200));
    // The position count stays 2, so position 3 was overwritten, not added again.
    book::apply(book, update(3, 10.05, 300, 0, 0, "ARCA"));  // insert on a filled position replaces it
    ASSERT_EQ(book.bids.size(), 2u);
    EXPECT_EQ(book.bids.at(3).price, 10.05);
    EXPECT_EQ(book.bids.at(3).size, 300);
    EXPECT_EQ(book.bids.at(3).exchange, "ARCA");
    EXPECT_EQ(book.bids.at(4).price, 9.9) << "positions below are not shifted";

    book::apply(book, update(4, 9.8, 250, 0, 1));  // update behaves like insert
    EXPECT_EQ(book.bids.at(4).size, 250);
    EXPECT_EQ(book.update_count, 4u);

    // Every way of removing a position, each counted.
    struct Case {
        const char* name;
        DepthUpdate u;
        std::size_t bids_left;
    };
    // Traced from bids at positions 3 and 4: a size-0 insert at 3 removes it (1 left); deleting
    // absent position 9 changes nothing; operation 7 at 4 removes it (0 left); a size-0 update on
    // the empty side stays at 0. Every case still increments update_count.
    const Case removals[] = {
        {"insert of size 0", update(3, 1.0, 0, 0, 0), 1},
        {"delete of an absent position", update(9, 1.0, 5, 0, 2), 1},
        {"operation above 2 acts as delete", update(4, 1.0, 5, 0, 7), 0},
        {"update of size 0 on an empty side", update(4, 1.0, 0, 0, 1), 0},
    };
    std::uint64_t count = book.update_count;
    for (const auto& c : removals) {
        const auto before = book.last_update;
        book::apply(book, c.u);
        EXPECT_EQ(book.bids.size(), c.bids_left) << c.name;
        EXPECT_EQ(book.update_count, ++count) << c.name;
        EXPECT_GE(book.last_update, before) << c.name;
    }
}

// A consumer applying a run of updates stamps them with the time it read once; a copied update
// keeps its exchange text, a moved one hands it to the book.
TEST(Book, ApplyStampsTheGivenTimeAndCopiesOrMovesTheExchange) {
    L2Book book = book::make("X");
    // A time five seconds past the book's own stamp, so the checks can tell it apart from the time
    // apply would otherwise record.
    const auto stamp = book.last_update + std::chrono::seconds(5);
    book::apply(book, update(1, 10.0, 100, 0, 0, "a market maker id longer than any inline text"), stamp);
    book::apply(book, update(1, 10.0, 0, 0, 2), stamp);  // a delete is stamped too
    EXPECT_EQ(book.last_update, stamp);
    EXPECT_EQ(book.update_count, 2u);

    const DepthUpdate kept = update(2, 9.5, 300, 1, 0, "EDGX");
    // Passing a const update takes the copying path, so the caller's exchange text must still read
    // EDGX afterwards.
    book::apply(book, kept);
    EXPECT_EQ(kept.exchange, "EDGX");
    EXPECT_EQ(book.asks.at(2).exchange, "EDGX");

    DepthUpdate moved = update(3, 9.6, 400, 1, 1, "MEMX");
    book::apply(book, std::move(moved), stamp);
    EXPECT_EQ(book.asks.at(3).exchange, "MEMX");
    EXPECT_EQ(book.last_update, stamp);
    EXPECT_EQ(book.update_count, 4u);
}

// Only side code 0 means bid; 1, 2 and 255 all go to the asks.
TEST(Book, SideCodesOtherThanZeroGoToTheAskSide) {
    L2Book book = book::make("X");
    book::apply(book, update(0, 10.1, 100, 1));
    book::apply(book, update(1, 10.2, 100, 2));
    book::apply(book, update(2, 10.3, 100, 255));
    EXPECT_TRUE(book.bids.empty());
    EXPECT_EQ(book.asks.size(), 3u);
}

// The best price is searched over every position, not read from position 0: the best bid is the
// highest (10.03 at position 1) and the best ask the lowest (10.05 at position 1).
TEST(Book, BestPricesOverTheWholeSide) {
    L2Book book = book::make("X");
    book::apply(book, update(0, 10.01, 1));
    book::apply(book, update(1, 10.03, 1));
    book::apply(book, update(2, 10.02, 1));
    book::apply(book, update(0, 10.07, 1, 1));
    book::apply(book, update(1, 10.05, 1, 1));
    EXPECT_EQ(book::best_bid(book), 10.03);
    EXPECT_EQ(book::best_ask(book), 10.05);
}

// NaN entries are skipped when searching, so the numeric prices added later still win.
TEST(Book, NanPricesNeverBecomeTheBestPrice) {
    L2Book book = book::make("X");
    book::apply(book, update(0, nan_price, 1));
    book::apply(book, update(0, nan_price, 1, 1));
    EXPECT_EQ(book::best_bid(book), std::nullopt) << "a side of NaN prices has no best price";
    EXPECT_EQ(book::best_ask(book), std::nullopt);
    book::apply(book, update(1, 10.0, 1));
    book::apply(book, update(2, 9.0, 1));
    book::apply(book, update(1, 11.0, 1, 1));
    book::apply(book, update(2, 12.0, 1, 1));
    EXPECT_EQ(book::best_bid(book), 10.0);
    EXPECT_EQ(book::best_ask(book), 11.0);
}

TEST(BookAggregate, PricesAgreeingToFourDecimalsShareALevel) {
    // Keys are price times 10^4, rounded: 100000.1 and 100000.4 give 100000, while 100000.5 gives
    // 100001. The descending order puts 10.00005 first, and A and B share the other level.
    const auto side = side_of({{"A", 10.00001, 100}, {"B", 10.00004, 300}, {"C", 10.00005, 50}});
    const auto levels = book::aggregate(side, 10, true);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_NEAR(levels[0].price, 10.00005, 1e-12) << "10.00005 rounds away from zero onto the next key";
    EXPECT_EQ(levels[0].total_size, 50);
    EXPECT_TRUE(levels[1].price == 10.00001 || levels[1].price == 10.00004) << levels[1].price;
    EXPECT_EQ(levels[1].total_size, 400);
    ASSERT_EQ(levels[1].exchanges.size(), 2u);
    EXPECT_EQ(levels[1].exchanges[0], (std::pair<std::string, std::int64_t>("B", 300))) << "largest size first";
    EXPECT_EQ(levels[1].exchanges[1], (std::pair<std::string, std::int64_t>("A", 100)));
}

TEST(BookAggregate, LevelOrderAndLimits) {
    const auto side = side_of({{"A", 10.01, 1}, {"B", 10.03, 1}, {"C", 10.02, 1}});
    EXPECT_EQ(prices(book::aggregate(side, 10, true)), (std::vector<double>{10.03, 10.02, 10.01}));
    EXPECT_EQ(prices(book::aggregate(side, 10, false)), (std::vector<double>{10.01, 10.02, 10.03}));
    EXPECT_TRUE(book::aggregate(side, 0, true).empty());
    EXPECT_TRUE(book::aggregate(BookSide{}, 10, true).empty());

    std::vector<BookEntry> many;
    for (int i = 0; i < 60; ++i) many.push_back({"X", 100.0 + i * 0.01, 10 + i});
    const auto big = side_of(many);
    const auto bids = book::aggregate(big, 50, true);
    ASSERT_EQ(bids.size(), 50u);
    EXPECT_DOUBLE_EQ(bids.front().price, 100.59);
    EXPECT_DOUBLE_EQ(bids.back().price, 100.10);
    const auto asks = book::aggregate(big, 50, false);
    ASSERT_EQ(asks.size(), 50u);
    EXPECT_DOUBLE_EQ(asks.front().price, 100.0);
    EXPECT_DOUBLE_EQ(asks.back().price, 100.49);
    EXPECT_EQ(asks.back().total_size, 59);
}

TEST(BookAggregate, ExchangesAndTotalsWithinALevel) {
    // At 10.0 the total is 100 + 200 + 500 = 800, with the exchanges listed by size from largest
    // to smallest.
    const auto side = side_of({{"NSDQ", 10.0, 100}, {"", 10.0, 200}, {"ARCA", 10.0, 500}, {"EDGX", 9.0, 7}});
    const auto levels = book::aggregate(side, 10, true);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].total_size, 800);
    const std::vector<std::pair<std::string, std::int64_t>> expected = {{"ARCA", 500}, {"", 200}, {"NSDQ", 100}};
    EXPECT_EQ(levels[0].exchanges, expected) << "an entry without attribution keeps its empty name";

    // Totals saturate instead of overflowing.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const auto huge = side_of(
        {{"A", 1.0, max}, {"B", 1.0, max}, {"C", 2.0, std::numeric_limits<std::int64_t>::min()}, {"D", 2.0, -5}});
    // Ascending, so level 1.0 comes first: max plus max clamps to max. At 2.0, min plus -5 clamps
    // to min.
    const auto totals = book::aggregate(huge, 10, false);
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0].total_size, max);
    EXPECT_EQ(totals[1].total_size, std::numeric_limits<std::int64_t>::min());
}

TEST(BookAggregate, ExtremePricesSaturateTheLevelKey) {
    const double inf = std::numeric_limits<double>::infinity();
    // Times 10^4, 1e300 and infinity are both beyond i64 and share the top key (1 + 2 = 3). The
    // negative extremes share the bottom key (3 + 4 = 7), which sorts first in ascending order.
    const auto side = side_of({{"A", 1e300, 1}, {"B", inf, 2}, {"C", -inf, 3}, {"D", -1e300, 4}, {"E", 5.0, 5}});
    const auto asks = book::aggregate(side, 10, false);
    ASSERT_EQ(asks.size(), 3u) << "beyond the i64 range prices share the saturated keys";
    EXPECT_EQ(asks[0].total_size, 7);
    EXPECT_EQ(asks[1].price, 5.0);
    EXPECT_EQ(asks[2].total_size, 3);
}

TEST(BookAggregate, NanPricedLevelsSortAfterEveryNumber) {
    for (bool descending : {true, false}) {
        const auto side =
            side_of({{"A", nan_price, 10}, {"B", 10.0, 1}, {"C", nan_price, 20}, {"D", -3.0, 2}, {"E", 11.0, 3}});
        const auto levels = book::aggregate(side, 10, descending);
        ASSERT_EQ(levels.size(), 4u);
        EXPECT_TRUE(std::isnan(levels.back().price));
        EXPECT_EQ(levels.back().total_size, 30);
        const auto p = prices(levels);
        const std::vector<double> expected =
            descending ? std::vector<double>{11.0, 10.0, -3.0} : std::vector<double>{-3.0, 10.0, 11.0};
        EXPECT_EQ(std::vector<double>(p.begin(), p.end() - 1), expected);
        EXPECT_EQ(book::aggregate(side, 3, descending).size(), 3u);
        EXPECT_FALSE(std::isnan(book::aggregate(side, 3, descending).back().price))
            << "a NaN level is the first to be cut";
    }

    // A NaN shares key 0 with prices near zero; the level then shows the numeric price.
    const auto near_zero = side_of({{"A", nan_price, 10}, {"B", 0.00001, 5}});
    const auto levels = book::aggregate(near_zero, 10, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].price, 0.00001);
    EXPECT_EQ(levels[0].total_size, 15);

    // Many NaNs among many numbers: the ladder is still complete and ordered.
    std::vector<BookEntry> mixed;
    // Every third entry is NaN, and the others cycle through 50.00 to 50.96. A limit of 1000 keeps
    // all levels, so the loop checks that the prices rise strictly up to the final NaN level.
    for (int i = 0; i < 500; ++i) mixed.push_back({"X", i % 3 == 0 ? nan_price : 50.0 + (i % 97) * 0.01, 1});
    const auto ladder = book::aggregate(side_of(mixed), 1000, false);
    ASSERT_FALSE(ladder.empty());
    EXPECT_TRUE(std::isnan(ladder.back().price));
    for (std::size_t i = 1; i + 1 < ladder.size(); ++i) EXPECT_LT(ladder[i - 1].price, ladder[i].price);
}

}  // namespace
