// The relay simulator's stream read back the way the program reads a relay: every envelope through
// the program's decoder and dispatch, depth applied to the program's book.

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <session.hpp>
#include <support/async.hpp>
#include <tarnwick/book.hpp>
#include <tarnwick/l2_types.hpp>

namespace {

namespace asio = boost::asio;
using orlo_test::run_until_complete;

// A fixed wall clock, so the session is driven by its seed and not by real time.
std::chrono::system_clock::time_point fixed_clock() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
}

// Counters filled by replay. The position sets show which book positions each side touched, and
// first_kinds holds the variant indices of the first three messages.
struct Observed {
    std::size_t envelopes = 0;
    std::size_t depth_checks = 0;
    std::size_t crossed = 0;
    std::size_t trades = 0;
    std::size_t volumes = 0;
    std::size_t company = 0;
    std::size_t statuses = 0;
    std::size_t bands = 0;
    std::set<std::int32_t> bid_positions;
    std::set<std::int32_t> ask_positions;
    std::string first_kinds;
};

// Takes count envelopes from the session and passes each through the program's decoder and then
// its dispatch into fresh channels. All channels are drained before the next envelope, so each
// check sees the book right after the message that changed it.
asio::awaitable<void> replay(relay_sim::Session& session, std::size_t count, Observed& seen) {
    auto channels = tarnwick::make_feed_channels();
    auto& rx = channels.receivers;
    auto book = tarnwick::book::make(session.market->symbol);
    // Sequence numbers start at 1 and rise by one per envelope, with no gaps.
    std::uint64_t expected_seq = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const auto out = relay_sim::session::next_envelope(session);
        CO_ASSERT_TRUE(out.has_value());
        auto decoded = tarnwick::l2_types::decode_envelope(out->bytes);
        if (!decoded) ADD_FAILURE() << "envelope " << i << ": " << decoded.error().message;
        CO_ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->seq, expected_seq++);
        // The session's depth flag must agree with the decoded message type.
        EXPECT_EQ(out->depth, std::holds_alternative<tarnwick::DepthMessage>(decoded->message));
        if (i < 3) seen.first_kinds += std::to_string(decoded->message.index());
        ++seen.envelopes;
        CO_ASSERT_TRUE(co_await tarnwick::l2_types::dispatch_l2_message(std::move(decoded->message), channels.senders));

        bool applied = false;
        while (auto update = rx.depth.try_receive()) {
            (update->side == 0 ? seen.bid_positions : seen.ask_positions).insert(update->position);
            tarnwick::book::apply(book, std::move(*update));
            applied = true;
        }
        if (applied) {
            const auto bid = tarnwick::book::best_bid(book);
            const auto ask = tarnwick::book::best_ask(book);
            // Once any depth is applied, both sides must have a best price, so the first depth
            // message has to fill both sides.
            CO_ASSERT_TRUE(bid && ask);
            ++seen.depth_checks;
            // A crossed or locked book is counted, not failed at once; the test allows fewer than
            // one per thousand checks.
            if (*bid >= *ask) ++seen.crossed;
            EXPECT_LE(book.bids.size(), 60u);
            EXPECT_LE(book.asks.size(), 60u);
            for (const auto* side : {&book.bids, &book.asks})
                for (const auto& [position, entry] : *side) {
                    EXPECT_GT(entry.size, 0);
                    EXPECT_FALSE(entry.exchange.empty());
                }
        }
        while (auto trade = rx.trades.try_receive()) {
            ++seen.trades;
            // Comparing with the optional best prices means a trade never matches a side that is
            // empty.
            EXPECT_TRUE(trade->price == tarnwick::book::best_bid(book) ||
                        trade->price == tarnwick::book::best_ask(book))
                << "trade at " << trade->price;
        }
        while (auto volume = rx.volume.try_receive()) {
            ++seen.volumes;
            EXPECT_GT(volume->volume, 0);
            EXPECT_GT(volume->vwap, 0);
        }
        while (auto info = rx.company_info.try_receive()) {
            ++seen.company;
            EXPECT_TRUE(info->has_value());
        }
        while (rx.depth_status.try_receive()) ++seen.statuses;
        while (auto band = rx.luld.try_receive()) {
            ++seen.bands;
            // With no bid, the band is checked against 0.
            const auto bid = tarnwick::book::best_bid(book).value_or(0);
            EXPECT_LT(band->limit_down, bid);
            EXPECT_GT(band->limit_up, bid);
        }
    }
}

TEST(RelaySimDecode, EveryEnvelopeDecodesAndTheDepthStreamKeepsTheProgramsBookSane) {
    // Two seeds with different symbols. subscribe_luld is sent before subscribe, yet the band is
    // expected third, after the snapshot and contract info.
    for (const auto& [seed, symbol] : {std::pair<std::uint64_t, const char*>{1, "AAPL"}, {2024, "BRK.B"}}) {
        auto session = relay_sim::session::make({seed, &fixed_clock});
        relay_sim::session::handle_control(session,
                                           std::string(R"({"action":"subscribe_luld","symbol":")") + symbol + "\"}");
        relay_sim::session::handle_control(session,
                                           std::string(R"({"action":"subscribe","symbol":")") + symbol + "\"}");
        const int levels = session.market->levels;
        Observed seen;
        asio::io_context context;
        // Replays 100000 envelopes, with a five-minute limit on the run.
        run_until_complete(context, replay(session, 100000, seen), std::chrono::minutes(5));

        EXPECT_EQ(seen.envelopes, 100000u);
        EXPECT_EQ(seen.first_kinds, "436") << "snapshot, contract info, then the band";
        EXPECT_EQ(seen.company, 1u);
        // For example, 90000 depth checks allow at most 89 crossed books.
        EXPECT_LT(seen.crossed, seen.depth_checks / 1000) << "best bid below best ask";
        EXPECT_GT(seen.trades, 500u);
        EXPECT_EQ(seen.volumes, seen.trades) << "every trade moves the day's volume";
        EXPECT_GT(seen.statuses, 5u);
        EXPECT_GE(seen.bands, 1u);
        // Every position from 0 to levels - 1 must be touched on both sides, and levels must lie
        // between 20 and 60.
        for (const auto* positions : {&seen.bid_positions, &seen.ask_positions}) {
            EXPECT_EQ(static_cast<int>(positions->size()), levels) << "every position of the book is used";
            EXPECT_EQ(*positions->begin(), 0);
            EXPECT_EQ(*positions->rbegin(), levels - 1);
        }
        EXPECT_GE(levels, 20);
        EXPECT_LE(levels, 60);
    }
}

}  // namespace
