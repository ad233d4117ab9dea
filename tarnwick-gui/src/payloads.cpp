/*
 * Builds the JSON trees for the page's event payloads and emits them without letting failures
 * escape. Each to_json replaces its output with a fresh object and adds keys in a fixed order,
 * which ordered_json keeps. Doubles pass through number_or_null, so NaN or infinity reaches the
 * page as null.
 */
#include "payloads.hpp"

#include <cmath>

#include "app_handle.hpp"

namespace tarnwick_gui {

Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// An empty optional and a non-finite value both give null.
Json number_or_null(const std::optional<double>& value) { return value ? number_or_null(*value) : Json(nullptr); }

Json level_json(const tarnwick::AggregatedLevel& level) {
    // Arrays are filled through their underlying vectors with reserved capacity, so the list is
    // sized once and each pair holds exactly two slots.
    Json exchanges(Json::value_t::array);
    auto& pairs = exchanges.get_ref<Json::array_t&>();
    pairs.reserve(level.exchanges.size());
    for (const auto& [exchange, size] : level.exchanges) {
        Json pair(Json::value_t::array);
        auto& items = pair.get_ref<Json::array_t&>();
        items.reserve(2);
        // Each exchange becomes a two-element array such as ["X", 300] rather than an object.
        items.emplace_back(exchange);
        items.emplace_back(size);
        pairs.push_back(std::move(pair));
    }
    Json out(Json::value_t::object);
    out["price"] = number_or_null(level.price);
    // total_size is written as it is; only the price passes the finite check.
    out["total_size"] = level.total_size;
    out["exchanges"] = std::move(exchanges);
    return out;
}

namespace {

Json ladder_json(const std::vector<tarnwick::AggregatedLevel>& levels) {
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(levels.size());
    for (const auto& level : levels) items.push_back(level_json(level));
    return out;
}

// An unset text becomes null rather than an empty string.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

void to_json(Json& out, const DepthUpdatePayload& p) {
    out = Json(Json::value_t::object);
    out["bids"] = ladder_json(p.bids);
    out["asks"] = ladder_json(p.asks);
    out["spread"] = number_or_null(p.spread);
    out["best_bid"] = number_or_null(p.best_bid);
    out["best_ask"] = number_or_null(p.best_ask);
    // Integer counters cannot be non-finite and are written directly.
    out["update_count"] = p.update_count;
    out["pressure"] = number_or_null(p.pressure);
    out["pressure_z"] = number_or_null(p.pressure_z);
    out["cum100"] = number_or_null(p.cum100);
    out["cum20"] = number_or_null(p.cum20);
    out["cum5"] = number_or_null(p.cum5);
    out["upticks"] = p.upticks;
    out["downticks"] = p.downticks;
    out["total_volume"] = number_or_null(p.total_volume);
    out["vwap"] = number_or_null(p.vwap);
}

void to_json(Json& out, const ConnectionStatusPayload& p) {
    out = Json(Json::value_t::object);
    out["connected"] = p.connected;
    out["symbol"] = optional_text(p.symbol);
    out["ibkr_rows"] = p.ibkr_rows;
    out["protocol"] = optional_text(p.protocol);
}

void to_json(Json& out, const LuldConnectionStatusPayload& p) {
    out = Json(Json::value_t::object);
    out["connected"] = p.connected;
}

void to_json(Json& out, const CompanyInfoPayload& p) {
    out = Json(Json::value_t::object);
    out["long_name"] = p.long_name;
    out["industry"] = p.industry;
    out["category"] = p.category;
}

void to_json(Json& out, const TradeUpdatePayload& p) {
    out = Json(Json::value_t::object);
    out["time"] = p.time;
    out["price"] = number_or_null(p.price);
    out["size"] = p.size;
    out["exchange"] = p.exchange;
}

void to_json(Json& out, const LuldUpdatePayload& p) {
    out = Json(Json::value_t::object);
    out["symbol"] = p.symbol;
    out["limit_up"] = number_or_null(p.limit_up);
    out["limit_down"] = number_or_null(p.limit_down);
    out["indicator"] = nullptr;
}

// The result of emit is discarded and any exception is swallowed, so a failed emit costs only this
// one event and noexcept holds.
void emit_quietly(AppHandle& app, std::string_view event, const Json& payload) noexcept {
    try {
        (void)app.emit(event, payload);
    } catch (...) {
        // A payload the shell could not serialise is dropped like any other failed emit.
    }
}

}  // namespace tarnwick_gui
