/*
 * Simulates one symbol's market from a seed. market::make draws the book shape, the opening
 * quotes, the day statistics and the contract details from a generator seeded with the seed XORed
 * with a hash of the symbol. market::next then returns one event per call. Pending work goes
 * first, in this order: the volume event owed after a trade, the LULD band owed after a reference
 * move, requoting positions left inside the spread by a mid move, and the periodic status text.
 * Otherwise a random roll picks a mid step, a trade or a random depth change. The stale bitmasks
 * and the due flags carry state between calls, so one mid step can yield several follow-up events.
 */
#include "market.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace relay_sim {
namespace {

// make shuffles this order per market, and only the first exchange_count entries are ever used.
constexpr std::array<std::string_view, max_exchanges> all_exchanges{"NSDQ", "ARCA", "EDGX", "BATS",
                                                                    "IEX",  "MEMX", "NYSE", "AMEX"};

struct Classification {
    std::string_view industry;
    std::string_view category;
};
// make picks one pair per market for the contract details.
constexpr std::array<Classification, 8> classifications{{
    {"Technology", "Semiconductors"},
    {"Technology", "Software"},
    {"Communications", "Internet"},
    {"Consumer, Cyclical", "Auto Manufacturers"},
    {"Financial", "Banks"},
    {"Energy", "Oil&Gas"},
    {"Consumer, Non-cyclical", "Pharmaceuticals"},
    {"Industrial", "Aerospace/Defense"},
}};
constexpr std::array<std::string_view, 5> name_suffixes{" Holdings Inc.", " Corporation", " Technologies Inc.",
                                                        " Group plc", " Industries Ltd."};
// status() picks an entry by events / status_period / 2. Its calls at 4096, 12288, 20480 and 28672
// events show entries 0, 1, 2 and 0 again, and the calls in between clear the text.
constexpr std::array<std::string_view, 3> status_texts{
    "Depth feed degraded: reconnecting to an exchange gateway",
    "Exchange gateway slow: depth may lag",
    "Depth feed recovering after a gap",
};

// A status text shows for this many events, then is cleared for as many.
constexpr std::uint64_t status_period = 4096;
// Per mille of events that move the mid by one tick, and that print a trade.
constexpr std::uint32_t mid_step_per_mille = 15;
// One roll in 0..999 decides: 0..14 steps the mid, 15..39 prints a trade, and 40..999 is a random
// depth change.
constexpr std::uint32_t trade_per_mille = 25;
// A filled position touched by a random change is deleted with this probability, else updated.
constexpr std::uint32_t delete_per_mille = 120;

// Advances x and returns a mixed word; rng::make calls it four times to fill the generator state
// from a single seed.
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// FNV-1a over the symbol's bytes, so one seed still gives each symbol its own event stream.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Both helpers return references so that callers change the market's own arrays and masks.
std::array<Slot, max_levels>& slots_of(Market& m, Side side) { return side == Side::bid ? m.bids : m.asks; }
std::uint64_t& stale_of(Market& m, Side side) { return side == Side::bid ? m.stale_bids : m.stale_asks; }

// Where a fresh quote at `position` goes: the touch for the first positions, one tick further
// out every `positions_per_tick` positions.
Ticks anchored_price(const Market& m, Side side, int position) {
    // Example: with positions_per_tick 3, position 7 gives depth 2, so a bid with mid 1000 and
    // half_spread 2 is quoted at 996.
    const Ticks depth = position / m.positions_per_tick;
    return side == Side::bid ? m.mid - m.half_spread - depth : m.mid + m.half_spread + depth;
}

std::int64_t random_size(Rng& rng) {
    // About 10 % of sizes are odd lots of 1..99; the rest are round lots of 100..3000.
    if (rng::chance(rng, 100)) return rng::between(rng, 1, 99);  // odd lot
    return rng::between(rng, 1, 30) * 100;
}

// When keep_exchange is set, the slot keeps its exchange index; otherwise a new one is drawn from
// the first exchange_count names.
void quote(Market& m, Side side, int position, Slot& slot, bool keep_exchange) {
    slot.filled = true;
    slot.price = anchored_price(m, side, position);
    slot.size = random_size(m.rng);
    if (!keep_exchange) slot.exchange = static_cast<std::uint8_t>(rng::between(m.rng, 0, m.exchange_count - 1));
}

DepthChange describe(const Market& m, Side side, int position, DepthOperation operation, const Slot& slot) {
    DepthChange change;
    change.position = position;
    change.operation = operation;
    change.side = side;
    change.price = slot.price;
    // A removal reports size 0 but still carries the slot's last price and exchange.
    change.size = operation == DepthOperation::remove ? 0 : slot.size;
    change.exchange = m.exchanges[slot.exchange];
    return change;
}

// After the mid moved, quotes that now sit inside the spread are refreshed before anything else
// happens, so the best bid stays below the best ask.
void mark_stale(Market& m) {
    const Ticks bid_touch = m.mid - m.half_spread;
    const Ticks ask_touch = m.mid + m.half_spread;
    // Only the first `levels` positions are checked; max_levels of 60 keeps every bit inside the
    // 64-bit masks.
    for (int p = 0; p < m.levels; ++p) {
        if (m.bids[p].filled && m.bids[p].price > bid_touch) m.stale_bids |= std::uint64_t{1} << p;
        if (m.asks[p].filled && m.asks[p].price < ask_touch) m.stale_asks |= std::uint64_t{1} << p;
    }
}

void step_mid(Market& m) {
    // The deepest anchored bid is at least mid - half_spread - (levels - 1), so this floor keeps
    // every fresh bid at 51 ticks or more. best_price relies on that, since it uses 0 to mean an
    // empty side.
    const Ticks floor = m.half_spread + m.levels + 50;
    // Each step moves the mid one tick up or down with equal odds.
    const Ticks step = rng::chance(m.rng, 500) ? 1 : -1;
    m.mid = std::max(floor, m.mid + step);
    mark_stale(m);
    // The LULD reference follows the price once it has moved more than 1 %.
    if (std::llabs(m.mid - m.luld_reference) * 100 > m.luld_reference) {
        m.luld_reference = m.mid;
        m.luld_due = true;
    }
}

MarketEvent depth_event(DepthChange change) {
    MarketEvent event;
    event.kind = EventKind::depth;
    event.depth = change;
    return event;
}

MarketEvent refresh_stale(Market& m) {
    // Callers ensure that at least one mask is set. Bids drain before asks, and countr_zero picks
    // the lowest stale position, which the next line clears.
    const Side side = m.stale_bids != 0 ? Side::bid : Side::ask;
    std::uint64_t& stale = stale_of(m, side);
    const int position = std::countr_zero(stale);
    stale &= stale - 1;
    Slot& slot = slots_of(m, side)[position];
    // A quarter of the stale quotes are removed instead of requoted at the new anchor.
    if (rng::chance(m.rng, 250)) {
        const DepthChange change = describe(m, side, position, DepthOperation::remove, slot);
        slot.filled = false;
        return depth_event(change);
    }
    quote(m, side, position, slot, true);
    return depth_event(describe(m, side, position, DepthOperation::update, slot));
}

MarketEvent random_change(Market& m) {
    const Side side = rng::chance(m.rng, 500) ? Side::bid : Side::ask;
    // The side has even odds and the position is uniform over the active levels. Empty slots get
    // an insert, and filled ones a remove or an update.
    const int position = static_cast<int>(rng::between(m.rng, 0, m.levels - 1));
    Slot& slot = slots_of(m, side)[position];
    if (!slot.filled) {
        quote(m, side, position, slot, false);
        return depth_event(describe(m, side, position, DepthOperation::insert, slot));
    }
    if (rng::chance(m.rng, delete_per_mille)) {
        const DepthChange change = describe(m, side, position, DepthOperation::remove, slot);
        slot.filled = false;
        return depth_event(change);
    }
    // A market maker mostly keeps its position; now and then another exchange takes it over.
    quote(m, side, position, slot, !rng::chance(m.rng, 200));
    return depth_event(describe(m, side, position, DepthOperation::update, slot));
}

MarketEvent trade(Market& m) {
    const bool buy = rng::chance(m.rng, 500);
    // A buy takes the best ask and a sell the best bid; a side with no quote (0) falls back to its
    // touch price.
    Ticks price = market::best_price(m, buy ? Side::ask : Side::bid);
    if (price == 0) price = buy ? m.mid + m.half_spread : m.mid - m.half_spread;
    const std::int64_t size = rng::chance(m.rng, 400) ? rng::between(m.rng, 1, 99) : rng::between(m.rng, 1, 10) * 100;
    m.total_volume += static_cast<double>(size);
    // Notional is kept in price units, so volume() returns notional / total_volume as the VWAP.
    m.notional += to_price(price) * static_cast<double>(size);
    // This makes the next call to next() return an rt_volume event before anything else.
    m.volume_due = true;

    MarketEvent event;
    event.kind = EventKind::trade;
    event.trade.price = price;
    event.trade.size = size;
    event.trade.exchange = m.exchanges[static_cast<std::size_t>(rng::between(m.rng, 0, m.exchange_count - 1))];
    return event;
}

MarketEvent status(Market& m) {
    MarketEvent event;
    event.kind = EventKind::depth_status;
    if (m.status_shown) {
        event.status = {};
    } else {
        event.status = status_texts[(m.events / status_period / 2) % status_texts.size()];
    }
    m.status_shown = !m.status_shown;
    return event;
}

}  // namespace

namespace rng {

// The seed is a local copy, advanced once per state word.
Rng make(std::uint64_t seed) {
    Rng rng;
    for (auto& word : rng.state) word = splitmix64(seed);
    return rng;
}

std::uint64_t next(Rng& rng) {
    auto& s = rng.state;
    // The output comes from s[1] before the state is scrambled.
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

std::int64_t between(Rng& rng, std::int64_t low, std::int64_t high) {
    // Expects high >= low. Example: between(0, 999) has span 1000 and maps r to floor(r * 1000 /
    // 2^64), which lies in 0..999.
    const auto span = static_cast<std::uint64_t>(high - low) + 1;
    // Multiply-shift keeps the bias far below anything a test could see, without a division.
    const auto scaled = static_cast<std::uint64_t>((static_cast<unsigned __int128>(next(rng)) * span) >> 64);
    return low + static_cast<std::int64_t>(scaled);
}

// Values 0..per_mille-1 of 1000 pass, so chance(500) is even odds and chance(0) is never true.
bool chance(Rng& rng, std::uint32_t per_mille) { return between(rng, 0, 999) < per_mille; }

}  // namespace rng

namespace market {

Market make(std::uint64_t seed, std::string_view symbol, int level_limit) {
    Market m;
    m.symbol = std::string(symbol);
    m.rng = rng::make(seed ^ fnv1a(symbol));

    // Fisher–Yates shuffle driven by the market's generator, so the exchange set depends on both
    // the seed and the symbol.
    std::array<std::string_view, max_exchanges> shuffled = all_exchanges;
    for (int i = max_exchanges - 1; i > 0; --i)
        std::swap(shuffled[i], shuffled[static_cast<std::size_t>(rng::between(m.rng, 0, i))]);
    m.exchange_count = static_cast<int>(rng::between(m.rng, 3, max_exchanges));
    m.exchanges = shuffled;

    // Drawn even under a level limit, so that later draws stay aligned with the unlimited case.
    const int drawn_levels = static_cast<int>(rng::between(m.rng, 20, max_levels));
    // A positive limit is capped at max_levels; zero or a negative limit uses the drawn count.
    m.levels = level_limit > 0 ? std::min(level_limit, max_levels) : drawn_levels;
    // Drawn whenever the book has more than one level, so that the rest of the shape follows the
    // same draws with or without a level limit.
    const int drawn_per_tick = m.levels == 1 ? 1 : static_cast<int>(rng::between(m.rng, 1, 3));
    m.positions_per_tick = level_limit > 0 ? 1 : drawn_per_tick;
    m.half_spread = rng::between(m.rng, 1, 3);
    m.mid = rng::between(m.rng, 500, 50000);

    for (Side side : {Side::bid, Side::ask}) {
        auto& slots = slots_of(m, side);
        for (int p = 0; p < m.levels; ++p)
            if (!rng::chance(m.rng, 100)) quote(m, side, p, slots[p], false);
    }

    m.total_volume = static_cast<double>(rng::between(m.rng, 100, 5000) * 1000);
    // The opening average price lies within ±0.5 % of the mid. Example: mid 10000 allows
    // 9950..10050 ticks.
    const Ticks average = m.mid + rng::between(m.rng, -m.mid / 200, m.mid / 200);
    m.notional = m.total_volume * to_price(average);
    m.luld_reference = m.mid;

    const auto& kind = classifications[static_cast<std::size_t>(rng::between(m.rng, 0, classifications.size() - 1))];
    const auto suffix = name_suffixes[static_cast<std::size_t>(rng::between(m.rng, 0, name_suffixes.size() - 1))];
    m.contract.long_name = m.symbol + std::string(suffix);
    m.contract.industry = std::string(kind.industry);
    m.contract.category = std::string(kind.category);
    return m;
}

MarketEvent next(Market& m) {
    // The counter includes volume, LULD and refresh events, so the status period counts every
    // event returned.
    ++m.events;
    if (m.volume_due) {
        m.volume_due = false;
        MarketEvent event;
        event.kind = EventKind::rt_volume;
        event.volume = volume(m);
        return event;
    }
    if (m.luld_due) {
        m.luld_due = false;
        MarketEvent event;
        event.kind = EventKind::luld;
        event.luld = luld_band(m);
        return event;
    }
    // Stale quotes are cleared before any status text or roll, so a consumer never sees a crossed
    // book for long.
    if ((m.stale_bids | m.stale_asks) != 0) return refresh_stale(m);
    if (m.events % status_period == 0) return status(m);

    const auto roll = static_cast<std::uint32_t>(rng::between(m.rng, 0, 999));
    if (roll < mid_step_per_mille) {
        step_mid(m);
        // The refresh starts in the same call as the mid step.
        if ((m.stale_bids | m.stale_asks) != 0) return refresh_stale(m);
        return random_change(m);
    }
    if (roll < mid_step_per_mille + trade_per_mille) return trade(m);
    return random_change(m);
}

std::span<const Slot> side_slots(const Market& m, Side side) {
    const auto& slots = side == Side::bid ? m.bids : m.asks;
    // The view covers only the active levels, not all max_levels slots.
    return std::span<const Slot>(slots.data(), static_cast<std::size_t>(m.levels));
}

Ticks best_price(const Market& m, Side side) {
    Ticks best = 0;
    for (const Slot& slot : side_slots(m, side)) {
        if (!slot.filled) continue;
        if (best == 0 || (side == Side::bid ? slot.price > best : slot.price < best)) best = slot.price;
    }
    return best;
}

VolumeState volume(const Market& m) {
    // Guards the division for a market with no volume.
    return VolumeState{m.total_volume, m.total_volume > 0 ? m.notional / m.total_volume : 0.0};
}

LuldBand luld_band(const Market& m) {
    // Tier-1 style bands: 5 % either side of the reference price, rounded to the cent.
    const auto up = static_cast<Ticks>(std::llround(static_cast<double>(m.luld_reference) * 1.05));
    const auto down = static_cast<Ticks>(std::llround(static_cast<double>(m.luld_reference) * 0.95));
    return LuldBand{up, down};
}

}  // namespace market
}  // namespace relay_sim
