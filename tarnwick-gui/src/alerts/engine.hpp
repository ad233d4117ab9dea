#pragma once

// The alert engine: the rules with the state that decides when each fires, fed by the pumps as
// market data arrives and by a one-second timer. It lives on the runtime thread with the rest of
// the backend's state.
//
// Feeding it is cheap: a depth item is a counter increment; a trade, a depth emission or a LULD
// band looks at the few rules that care about it (index lists built when rules or the symbol
// change) and allocates nothing. A rule that fires leaves a small record in a fixed ring, which
// the caller drains (`take_fired`) to tell the trader; firings are rare by construction, so that
// part may allocate.
//
// Firing discipline: a price level fires once per crossing and only re-arms after the price has
// moved back by the rule's hysteresis; a condition (LULD band, z-score, stale feed) fires once
// when it starts and re-arms only after it has ended (by the hysteresis); on top of that no rule
// fires again within its cool-down.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tarnwick/result.hpp>
#include <tarnwick/rt.hpp>

#include "alerts/rules.hpp"

namespace tarnwick_gui {

using AlertClock = tarnwick::rt::Clock;

/// One firing, as the engine records it: numbers only, the rule is looked up by id.
struct FiredAlert {
    std::uint32_t rule_id = 0;
    AlertKind kind = AlertKind::large_print;
    /// large_print: shares; price_cross: the price; luld_band: distance in %; pressure_z: the
    /// z-score; feed_stale: seconds without data.
    double value = 0.0;
    /// large_print: the print's price; luld_band: the limit approached; price_cross: the level.
    double reference = 0.0;
    /// price_cross: +1 up, -1 down; luld_band: +1 upper limit, -1 lower; pressure_z: the sign.
    std::int8_t side = 0;
};

/// What the engine keeps per rule between updates.
struct RuleState {
    // price_cross: a crossing in each direction is armed only after the price was seen on the
    // other side of the level (by the hysteresis, after a firing).
    bool seen = false;
    bool up_armed = false;
    bool down_armed = false;
    // luld_band: inside the band.
    bool near = false;
    // pressure_z: the current episode beyond the threshold (sign 0: none).
    std::int8_t episode_sign = 0;
    bool episode_fired = false;
    AlertClock::time_point episode_start{};
    // feed_stale
    bool stale_fired = false;
    // cool-down
    bool has_fired = false;
    AlertClock::time_point last_fire{};
};

class AlertEngine {
public:
    AlertEngine();

    // ---- rules (commands and start-up; these may allocate) --------------------------------
    /// The rules in the order they were added.
    std::vector<AlertRule> rules() const;
    const AlertRule* find(std::uint32_t id) const;
    /// Replaces every rule (start-up, from the file). Ids must be unique and non-zero.
    void set_rules(std::vector<AlertRule> rules);
    /// The id the next `add` gives.
    std::uint32_t next_id() const { return next_id_; }
    /// Adds `rule` under a new id and returns that id; fails when the list is full.
    tarnwick::Result<std::uint32_t> add(AlertRule rule);
    /// Replaces the rule with `rule.id`, with fresh state. False when there is none.
    bool update(const AlertRule& rule);
    bool remove(std::uint32_t id);

    // ---- the connection --------------------------------------------------------------------
    /// A new connection to `symbol` began at `now`: rules apply by this symbol from now on and
    /// every per-connection memory (last price, band, rule states) starts afresh.
    void begin_connection(const std::string& symbol, AlertClock::time_point now);
    const std::string& symbol() const { return symbol_; }

    // ---- market data (runtime thread, hot path) ---------------------------------------------
    /// A depth item reached the depth pump. Only counted; the timer turns counts into times.
    void note_depth_item() noexcept { ++items_; }
    void on_trade(double price, std::int64_t size, AlertClock::time_point now) noexcept;
    /// One depth emission: the top of book and the z-score as the page is shown them.
    void on_depth(std::optional<double> best_bid, std::optional<double> best_ask, std::optional<double> pressure_z,
                  AlertClock::time_point now) noexcept;
    void on_luld(double limit_up, double limit_down, AlertClock::time_point now) noexcept;
    /// The once-a-second look at time-based rules. `feed_expected`: a connection is wanted
    /// (the user connected and has not disconnected), so silence means a stale feed.
    void on_timer(AlertClock::time_point now, bool feed_expected) noexcept;

    // ---- firings ------------------------------------------------------------------------------
    bool has_fired() const noexcept { return fired_count_ > 0; }
    /// The oldest firing not yet taken.
    std::optional<FiredAlert> take_fired() noexcept;
    /// Firings lost because the ring was full (the caller did not drain it).
    std::uint64_t dropped() const noexcept { return dropped_; }

    // ---- mute ------------------------------------------------------------------------------------
    /// Mutes notifications and sounds for `duration` from `now` (zero unmutes).
    void mute(AlertClock::duration duration, AlertClock::time_point now) noexcept;
    bool muted(AlertClock::time_point now) const noexcept { return now < muted_until_; }
    AlertClock::duration mute_remaining(AlertClock::time_point now) const noexcept;

private:
    struct Entry {
        AlertRule rule;
        RuleState state;
    };

    bool applies(const AlertRule& rule) const;
    void rebuild();
    void fire(Entry& entry, AlertClock::time_point now, double value, double reference, std::int8_t side) noexcept;
    void cross(Entry& entry, double price, AlertClock::time_point now) noexcept;
    void luld(Entry& entry, AlertClock::time_point now) noexcept;
    void pressure(Entry& entry, AlertClock::time_point now) noexcept;
    /// The price a LULD rule measures: the last trade, else the middle of the book.
    std::optional<double> reference_price() const noexcept;

    std::vector<Entry> entries_;  // in the order the rules were added
    // Indices into `entries_` of the enabled rules that apply to the symbol, by what feeds them.
    std::vector<std::uint16_t> trade_rules_;
    std::vector<std::uint16_t> depth_rules_;
    std::vector<std::uint16_t> luld_rules_;
    std::vector<std::uint16_t> timer_rules_;
    std::uint32_t next_id_ = 1;

    std::string symbol_;
    std::optional<double> last_trade_;
    std::optional<double> best_bid_;
    std::optional<double> best_ask_;
    std::optional<double> limit_up_;
    std::optional<double> limit_down_;
    std::optional<double> pressure_z_;

    // Activity: items counted by the pumps, turned into a time by the timer.
    std::uint64_t items_ = 0;
    std::uint64_t items_at_last_look_ = 0;
    AlertClock::time_point last_activity_{};
    bool connection_started_ = false;

    static constexpr std::size_t fired_capacity = 64;
    std::array<FiredAlert, fired_capacity> fired_{};
    std::size_t fired_head_ = 0;
    std::size_t fired_count_ = 0;
    std::uint64_t dropped_ = 0;

    AlertClock::time_point muted_until_{};
};

}  // namespace tarnwick_gui
