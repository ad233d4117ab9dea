#pragma once

// A synthetic market for one symbol: a random-walk mid price, a handful of exchanges quoting a
// position-keyed book on both sides, trades at the touch, the day's cumulative volume and VWAP,
// a LULD band around a reference price and an occasional depth-feed status text.
//
// Everything is a pure function of (seed, symbol): two markets made with the same pair produce
// the same event sequence. Producing an event allocates nothing.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace relay_sim {

/// Deterministic, fast pseudo-random generator (xoshiro256**, seeded through splitmix64).
struct Rng {
    std::array<std::uint64_t, 4> state{};
};

namespace rng {
Rng make(std::uint64_t seed);
std::uint64_t next(Rng& rng);
/// Uniform integer in [low, high].
std::int64_t between(Rng& rng, std::int64_t low, std::int64_t high);
/// True with probability `per_mille` / 1000.
bool chance(Rng& rng, std::uint32_t per_mille);
}  // namespace rng

enum class Side : std::uint8_t { bid = 0, ask = 1 };

/// Price in ticks of one cent.
using Ticks = std::int64_t;
inline constexpr double tick_size = 0.01;
inline double to_price(Ticks ticks) { return static_cast<double>(ticks) / 100.0; }

/// One quote held at one position of one side.
struct Slot {
    bool filled = false;
    Ticks price = 0;
    std::int64_t size = 0;
    std::uint8_t exchange = 0;  // index into Market::exchanges
};

inline constexpr int max_exchanges = 8;
inline constexpr int max_levels = 60;

enum class EventKind : std::uint8_t { depth, trade, rt_volume, depth_status, luld };

enum class DepthOperation : std::int32_t { insert = 0, update = 1, remove = 2 };

struct DepthChange {
    std::int32_t position = 0;
    DepthOperation operation = DepthOperation::insert;
    Side side = Side::bid;
    Ticks price = 0;
    std::int64_t size = 0;
    std::string_view exchange;
};

struct TradePrint {
    Ticks price = 0;
    std::int64_t size = 0;
    std::string_view exchange;
};

struct VolumeState {
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct LuldBand {
    Ticks limit_up = 0;
    Ticks limit_down = 0;
};

/// One event of the market; only the member named by `kind` is meaningful.
struct MarketEvent {
    EventKind kind = EventKind::depth;
    DepthChange depth;
    TradePrint trade;
    VolumeState volume;
    LuldBand luld;
    std::string_view status;  // may be empty: clears the status bar
};

struct ContractDetails {
    std::string long_name;
    std::string industry;
    std::string category;
};

struct Market {
    std::string symbol;
    Rng rng;

    // Shape of the book, fixed per symbol.
    int exchange_count = 0;
    std::array<std::string_view, max_exchanges> exchanges{};
    int levels = 0;              // positions per side: 0 .. levels-1
    int positions_per_tick = 1;  // how many consecutive positions share a price when freshly quoted
    Ticks half_spread = 1;

    // Moving state.
    Ticks mid = 0;
    std::array<Slot, max_levels> bids{};
    std::array<Slot, max_levels> asks{};
    std::uint64_t stale_bids = 0;  // positions quoted inside the current spread after a mid move
    std::uint64_t stale_asks = 0;
    bool volume_due = false;  // an rt_volume follows every trade
    bool luld_due = false;
    bool status_shown = false;
    std::uint64_t events = 0;

    // Day statistics.
    double total_volume = 0.0;
    double notional = 0.0;
    Ticks luld_reference = 0;

    ContractDetails contract;
};

namespace market {

/// A market for `symbol` with `level_limit` positions per side (1 for a Level-I feed; 0 picks 20..60
/// by the seed). A given limit quotes one position per price tick, so the book shows that many
/// price levels a side; otherwise the seed also picks how many positions share a tick.
Market make(std::uint64_t seed, std::string_view symbol, int level_limit = 0);

/// The next event; never allocates. Views in the event stay valid while the market lives.
MarketEvent next(Market& market);

std::span<const Slot> side_slots(const Market& market, Side side);
/// Best bid (highest) / best ask (lowest) price of the filled positions, or 0 when the side is empty.
Ticks best_price(const Market& market, Side side);
VolumeState volume(const Market& market);
LuldBand luld_band(const Market& market);

}  // namespace market
}  // namespace relay_sim
