#pragma once

// Constants of the TWS API socket protocol: message ids in both directions and the server versions
// at which the field layouts we use changed.

#include <cstddef>
#include <cstdint>

namespace tarnwick::tws {

/// The range of server versions this client speaks; the gateway picks one inside it.
inline constexpr int min_client_version = 100;
inline constexpr int max_client_version = 176;

/// Largest frame we accept. Real answers are a few kilobytes; anything near this is garbage, and
/// a larger length is refused before any buffer is allocated.
inline constexpr std::size_t max_frame_length = 16 * 1024 * 1024;

/// Client → gateway message ids.
namespace out {
inline constexpr int req_mkt_data = 1;
inline constexpr int cancel_mkt_data = 2;
inline constexpr int req_contract_data = 9;
inline constexpr int req_mkt_depth = 10;
inline constexpr int cancel_mkt_depth = 11;
inline constexpr int start_api = 71;
inline constexpr int req_tick_by_tick_data = 97;
inline constexpr int cancel_tick_by_tick_data = 98;
}  // namespace out

/// Gateway → client message ids.
namespace in {
inline constexpr int tick_price = 1;
inline constexpr int tick_size = 2;
inline constexpr int err_msg = 4;
inline constexpr int next_valid_id = 9;
inline constexpr int contract_data = 10;
inline constexpr int market_depth = 12;
inline constexpr int market_depth_l2 = 13;
inline constexpr int managed_accts = 15;
inline constexpr int tick_generic = 45;
inline constexpr int tick_string = 46;
inline constexpr int contract_data_end = 52;
inline constexpr int tick_by_tick = 99;
}  // namespace in

/// Server versions from which a field exists (or, for the size multiplier, until which).
namespace min_server {
inline constexpr int linking = 70;
inline constexpr int optional_capabilities = 72;
inline constexpr int primary_exchange = 75;
inline constexpr int md_size_multiplier = 110;
inline constexpr int smart_components = 114;  // regulatory snapshot flag in REQ_MKT_DATA
inline constexpr int tick_by_tick = 137;
inline constexpr int tick_by_tick_ignore_size = 140;
inline constexpr int smart_depth = 146;
inline constexpr int mkt_depth_prim_exchange = 149;
inline constexpr int encode_msg_ascii7 = 153;
inline constexpr int fractional_size_support = 163;
inline constexpr int size_rules = 164;
inline constexpr int advanced_order_reject = 166;
inline constexpr int bond_issuer_id = 176;
}  // namespace min_server

/// Message versions written in the requests that carry one.
namespace msg_version {
inline constexpr int req_mkt_data = 11;
inline constexpr int cancel_mkt_data = 2;
inline constexpr int req_contract_data = 8;
inline constexpr int req_mkt_depth = 5;
inline constexpr int cancel_mkt_depth = 1;
inline constexpr int start_api = 2;
}  // namespace msg_version

/// Tick types of the market-data stream that the adapter reads.
inline constexpr int tick_type_volume = 8;
inline constexpr int tick_type_rt_volume = 48;

/// Error codes the gateway uses for client-id clashes.
inline constexpr int error_client_id_in_use = 326;

/// Codes 2100–2199 are informational ("market data farm connection is OK", the depth exchanges of
/// a SMART request, ...): the request they name goes on.
constexpr bool is_notice_code(int code) noexcept { return code >= 2100 && code <= 2199; }

/// Codes that report a degraded but running request (delayed or partial data). Every other code
/// addressed to a request means the gateway has dropped that request.
constexpr bool is_nonfatal_request_error(int code) noexcept {
    return is_notice_code(code) || code == 10090 || code == 10167;
}

}  // namespace tarnwick::tws
