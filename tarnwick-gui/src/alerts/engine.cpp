/*
 * Evaluates alert rules against the market data of one symbol. Each entry pairs a rule with its
 * runtime state. rebuild() sorts the positions of enabled rules that apply to the current symbol
 * into per-event lists, so on_trade, on_depth, on_luld and on_timer touch only the rules that
 * care. The handlers store the latest market values, then call cross, luld or pressure, which
 * decide when a condition begins and call fire. fire applies the cooldown and queues a FiredAlert
 * in a fixed-size ring that take_fired drains. The lists hold positions in entries_, so every
 * change to the rules or the symbol has to end in rebuild.
 */
#include "alerts/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tarnwick_gui {
namespace {

// Fractional seconds to clock ticks, truncating toward zero; 1.5 becomes 1500 ms.
AlertClock::duration seconds_of(double s) {
    return std::chrono::duration_cast<AlertClock::duration>(std::chrono::duration<double>(s));
}

// Rejects NaN, infinity, zero and negative prices.
bool usable_price(double p) { return std::isfinite(p) && p > 0.0; }

}  // namespace

AlertEngine::AlertEngine() {
    // The index lists never grow past the rule limit; reserving once keeps rebuilds cheap and
    // the lists' storage stable.
    entries_.reserve(max_alert_rules);
    trade_rules_.reserve(max_alert_rules);
    depth_rules_.reserve(max_alert_rules);
    luld_rules_.reserve(max_alert_rules);
    timer_rules_.reserve(max_alert_rules);
}

std::vector<AlertRule> AlertEngine::rules() const {
    std::vector<AlertRule> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.rule);
    return out;
}

const AlertRule* AlertEngine::find(std::uint32_t id) const {
    for (const Entry& e : entries_)
        if (e.rule.id == id) return &e.rule;
    return nullptr;
}

// Replaces every rule and clears all states; rules past max_alert_rules are dropped. next_id_ ends
// one above the largest id seen, so ids 3 and 7 give 8, and an empty list gives 1.
void AlertEngine::set_rules(std::vector<AlertRule> rules) {
    entries_.clear();
    next_id_ = 1;
    for (auto& rule : rules) {
        if (entries_.size() >= max_alert_rules) break;
        next_id_ = std::max(next_id_, rule.id + 1);
        entries_.push_back(Entry{std::move(rule), RuleState{}});
    }
    rebuild();
}

tarnwick::Result<std::uint32_t> AlertEngine::add(AlertRule rule) {
    if (entries_.size() >= max_alert_rules)
        return tarnwick::Error{"There are already " + std::to_string(max_alert_rules) + " alert rules"};
    // The caller's id is ignored; add hands out increasing ids and does not reuse those of removed
    // rules until set_rules resets the counter.
    rule.id = next_id_++;
    entries_.push_back(Entry{std::move(rule), RuleState{}});
    rebuild();
    return entries_.back().rule.id;
}

bool AlertEngine::update(const AlertRule& rule) {
    for (Entry& e : entries_) {
        if (e.rule.id != rule.id) continue;
        e.rule = rule;
        // A changed level or threshold starts with fresh state instead of the old arming.
        e.state = RuleState{};
        rebuild();
        return true;
    }
    return false;
}

bool AlertEngine::remove(std::uint32_t id) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.rule.id == id; });
    if (it == entries_.end()) return false;
    // Erasing shifts later entries, so the position lists must be rebuilt.
    entries_.erase(it);
    rebuild();
    return true;
}

// A new symbol clears the market values and every rule state. Staleness is counted from `now`, and
// items seen before the connection do not count as new activity. The rebuild is needed because
// which rules apply depends on symbol_.
void AlertEngine::begin_connection(const std::string& symbol, AlertClock::time_point now) {
    symbol_ = symbol;
    last_trade_.reset();
    best_bid_.reset();
    best_ask_.reset();
    limit_up_.reset();
    limit_down_.reset();
    pressure_z_.reset();
    for (Entry& e : entries_) e.state = RuleState{};
    items_at_last_look_ = items_;
    last_activity_ = now;
    connection_started_ = true;
    rebuild();
}

// A rule without a symbol applies to any symbol.
bool AlertEngine::applies(const AlertRule& rule) const {
    return rule.enabled && (!rule.symbol || *rule.symbol == symbol_);
}

void AlertEngine::rebuild() {
    trade_rules_.clear();
    depth_rules_.clear();
    luld_rules_.clear();
    timer_rules_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const AlertRule& rule = entries_[i].rule;
        if (!applies(rule)) continue;
        const auto index = static_cast<std::uint16_t>(i);
        switch (rule.kind) {
            case AlertKind::large_print: trade_rules_.push_back(index); break;
            case AlertKind::price_cross:
                (rule.source == PriceSource::last ? trade_rules_ : depth_rules_).push_back(index);
                break;
            case AlertKind::luld_band:
                // The band moves with LULD updates, the price with trades, and without trades
                // the middle of the book stands in.
                trade_rules_.push_back(index);
                depth_rules_.push_back(index);
                luld_rules_.push_back(index);
                break;
            case AlertKind::pressure_z:
                // Also on the timer, so an episode can reach its duration while the book is quiet.
                depth_rules_.push_back(index);
                timer_rules_.push_back(index);
                break;
            case AlertKind::feed_stale: timer_rules_.push_back(index); break;
        }
    }
}

// A firing within cooldown_seconds of the previous one is discarded: with a 30 s cooldown, firings
// at 0 s and 10 s queue only the first, and another at 31 s is queued. Callers have already
// updated their arming state, so a discarded firing is not retried.
void AlertEngine::fire(Entry& entry, AlertClock::time_point now, double value, double reference,
                       std::int8_t side) noexcept {
    RuleState& st = entry.state;
    if (st.has_fired && now - st.last_fire < seconds_of(entry.rule.cooldown_seconds)) return;
    st.has_fired = true;
    st.last_fire = now;
    const FiredAlert record{
        .rule_id = entry.rule.id, .kind = entry.rule.kind, .value = value, .reference = reference, .side = side};
    // When the ring is full, advancing the head overwrites the oldest record, and dropped_ counts
    // each one lost.
    if (fired_count_ == fired_capacity) {
        // Undrained: keep the newest, the trader cares about what is happening now.
        fired_head_ = (fired_head_ + 1) % fired_capacity;
        --fired_count_;
        ++dropped_;
    }
    // The new record goes into the slot after the last one, wrapping at capacity: with head 3 and
    // count 2, that is slot 5.
    fired_[(fired_head_ + fired_count_) % fired_capacity] = record;
    ++fired_count_;
}

// Oldest first.
std::optional<FiredAlert> AlertEngine::take_fired() noexcept {
    if (fired_count_ == 0) return std::nullopt;
    FiredAlert out = fired_[fired_head_];
    fired_head_ = (fired_head_ + 1) % fired_capacity;
    --fired_count_;
    return out;
}

void AlertEngine::cross(Entry& entry, double price, AlertClock::time_point now) noexcept {
    if (!usable_price(price)) return;
    const AlertRule& rule = entry.rule;
    RuleState& st = entry.state;
    const double level = rule.price;
    if (!st.seen) {
        // The first price only tells which side we are on; a crossing needs a move.
        st.seen = true;
        // A first price exactly at the level arms neither side.
        st.up_armed = price < level;
        st.down_armed = price > level;
        return;
    }
    if (st.up_armed && price >= level) {
        st.up_armed = false;
        // The direction filter only suppresses the firing; the side is disarmed anyway.
        if (rule.direction != CrossDirection::down) fire(entry, now, price, level, +1);
    } else if (!st.up_armed && price < level && price <= level - rule.hysteresis) {
        st.up_armed = true;
    }
    if (st.down_armed && price <= level) {
        st.down_armed = false;
        if (rule.direction != CrossDirection::up) fire(entry, now, price, level, -1);
    } else if (!st.down_armed && price > level && price >= level + rule.hysteresis) {
        st.down_armed = true;
    }
}

// The last trade is preferred, then the bid/ask midpoint; with either side missing there is none.
std::optional<double> AlertEngine::reference_price() const noexcept {
    if (last_trade_) return last_trade_;
    if (best_bid_ && best_ask_) return (*best_bid_ + *best_ask_) / 2.0;
    return std::nullopt;
}

// With price 50, upper limit 52 and lower limit 47, the distances are 4% and 6%; the upper limit
// is nearer, and a rule with percent 5 fires value 4, reference 52, side +1. It re-arms once the
// distance exceeds percent plus hysteresis.
void AlertEngine::luld(Entry& entry, AlertClock::time_point now) noexcept {
    const auto price = reference_price();
    if (!price) return;
    // Distance to each limit in percent of the price; a missing or nonsensical limit is far.
    double up = HUGE_VAL;
    double down = HUGE_VAL;
    if (limit_up_ && usable_price(*limit_up_)) up = (*limit_up_ - *price) / *price * 100.0;
    if (limit_down_ && usable_price(*limit_down_)) down = (*price - *limit_down_) / *price * 100.0;
    // A tie goes to the upper limit; with both limits unusable, both distances stay infinite and
    // the evaluation stops.
    const bool upper = up <= down;
    const double distance = upper ? up : down;
    if (!std::isfinite(distance)) return;
    RuleState& st = entry.state;
    if (!st.near && distance <= entry.rule.percent) {
        st.near = true;
        // A price beyond the limit gives a negative distance, reported as 0.
        fire(entry, now, std::max(distance, 0.0), upper ? *limit_up_ : *limit_down_, upper ? +1 : -1);
    } else if (st.near && distance > entry.rule.percent + entry.rule.hysteresis) {
        st.near = false;
    }
}

// An episode begins when z reaches the threshold in an allowed direction, lasts while z stays
// beyond the threshold less hysteresis, and fires once after lasting rule.seconds. With z 2,
// hysteresis 0.5 and 10 s: 2.1 at t=0 starts it, 1.6 keeps it, it fires at t=10, and 1.4 ends it.
// A missing z-score also ends it.
void AlertEngine::pressure(Entry& entry, AlertClock::time_point now) noexcept {
    const AlertRule& rule = entry.rule;
    RuleState& st = entry.state;
    if (st.episode_sign != 0) {
        // The episode lasts while the z-score stays beyond the threshold less the hysteresis.
        const double keep = rule.z - rule.hysteresis;
        const bool lasting = pressure_z_ && (st.episode_sign > 0 ? *pressure_z_ >= keep : *pressure_z_ <= -keep);
        if (!lasting) st.episode_sign = 0;
    }
    if (st.episode_sign == 0 && pressure_z_) {
        const double z = *pressure_z_;
        std::int8_t sign = 0;
        if (z >= rule.z && rule.direction != CrossDirection::down) sign = +1;
        if (z <= -rule.z && rule.direction != CrossDirection::up) sign = -1;
        if (sign != 0) {
            st.episode_sign = sign;
            st.episode_start = now;
            st.episode_fired = false;
        }
    }
    // With seconds 0, the firing happens on the same call that starts the episode.
    if (st.episode_sign != 0 && !st.episode_fired && now - st.episode_start >= seconds_of(rule.seconds)) {
        st.episode_fired = true;
        fire(entry, now, pressure_z_.value_or(0.0), rule.z, st.episode_sign);
    }
}

void AlertEngine::on_trade(double price, std::int64_t size, AlertClock::time_point now) noexcept {
    ++items_;
    // An unusable price keeps the previous last trade, but the rules still run: large_print passes
    // the raw price as its reference, and cross ignores it.
    if (usable_price(price)) last_trade_ = price;
    for (const std::uint16_t i : trade_rules_) {
        Entry& entry = entries_[i];
        switch (entry.rule.kind) {
            case AlertKind::large_print:
                if (size >= entry.rule.min_size) fire(entry, now, static_cast<double>(size), price, 0);
                break;
            case AlertKind::price_cross: cross(entry, price, now); break;
            case AlertKind::luld_band: luld(entry, now); break;
            default: break;
        }
    }
}

void AlertEngine::on_depth(std::optional<double> best_bid, std::optional<double> best_ask,
                           std::optional<double> pressure_z, AlertClock::time_point now) noexcept {
    best_bid_ = best_bid;
    best_ask_ = best_ask;
    // A non-finite z-score is stored as absent, which ends a running episode at its next
    // evaluation.
    pressure_z_ = pressure_z && std::isfinite(*pressure_z) ? pressure_z : std::nullopt;
    for (const std::uint16_t i : depth_rules_) {
        Entry& entry = entries_[i];
        switch (entry.rule.kind) {
            case AlertKind::price_cross: {
                const auto& price = entry.rule.source == PriceSource::bid ? best_bid_ : best_ask_;
                if (price) cross(entry, *price, now);
                break;
            }
            case AlertKind::luld_band:
                // Only before the first trade; after that, trades and LULD updates drive the rule.
                if (!last_trade_) luld(entry, now);
                break;
            case AlertKind::pressure_z: pressure(entry, now); break;
            default: break;
        }
    }
}

void AlertEngine::on_luld(double limit_up, double limit_down, AlertClock::time_point now) noexcept {
    limit_up_ = limit_up;
    limit_down_ = limit_down;
    for (const std::uint16_t i : luld_rules_) luld(entries_[i], now);
}

void AlertEngine::on_timer(AlertClock::time_point now, bool feed_expected) noexcept {
    // Activity is noticed by comparing the counter with the last snapshot, so the silence is
    // measured from the timer tick that first saw the latest item.
    if (items_ != items_at_last_look_) {
        items_at_last_look_ = items_;
        last_activity_ = now;
    }
    const bool watching = feed_expected && connection_started_;
    const auto silence = now - last_activity_;
    for (const std::uint16_t i : timer_rules_) {
        Entry& entry = entries_[i];
        switch (entry.rule.kind) {
            case AlertKind::pressure_z:
                // The z-score changes only with emissions; a quiet book keeps its last one, and
                // the duration is still running.
                pressure(entry, now);
                break;
            case AlertKind::feed_stale: {
                RuleState& st = entry.state;
                // Fires once per silence: with seconds 5, 6 s without data fires, and it re-arms
                // only when data resumes or watching stops.
                if (!watching || silence <= seconds_of(entry.rule.seconds)) {
                    st.stale_fired = false;
                } else if (!st.stale_fired) {
                    st.stale_fired = true;
                    fire(entry, now, std::chrono::duration<double>(silence).count(), entry.rule.seconds, 0);
                }
                break;
            }
            default: break;
        }
    }
}

void AlertEngine::mute(AlertClock::duration duration, AlertClock::time_point now) noexcept {
    // A zero or negative duration stores the default time point, which ends any mute.
    muted_until_ = duration.count() > 0 ? now + duration : AlertClock::time_point{};
}

AlertClock::duration AlertEngine::mute_remaining(AlertClock::time_point now) const noexcept {
    // Zero when not muted.
    return muted(now) ? muted_until_ - now : AlertClock::duration::zero();
}

}  // namespace tarnwick_gui
