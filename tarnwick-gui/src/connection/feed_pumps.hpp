#pragma once

// The five small pumps, one per feed channel besides depth. Each is the only consumer of its
// channel and runs until its shutdown signal reads true (or its sender is gone), its channel
// closes, or the task is aborted. Each takes what it uses: the app handle where it emits, the
// state where it writes.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/l2_types.hpp>
#include <tarnwick/luld.hpp>
#include <tarnwick/rt.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"

namespace tarnwick_gui {

/// Trade prints to "trade-update"; stores nothing. With `state`, each print also feeds its alert
/// rules and a running recording.
boost::asio::awaitable<void> ws_trades_background(std::shared_ptr<AppHandle> app,
                                                  tarnwick::rt::Receiver<tarnwick::TradeUpdate> trades,
                                                  tarnwick::rt::ShutdownReceiver shutdown,
                                                  std::shared_ptr<AppState> state = nullptr);

/// Keeps `total_volume` and `vwap`, each only from a value above 0; emits nothing (the depth
/// pump carries them to the page).
boost::asio::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                                    tarnwick::rt::Receiver<tarnwick::RtVolumeUpdate> volume,
                                                    tarnwick::rt::ShutdownReceiver shutdown);

/// Stores `company_info` and emits "company-info"; an absent item ends the pump like a closed
/// channel.
boost::asio::awaitable<void> ws_info_background(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                tarnwick::rt::Receiver<tarnwick::CompanyInfoItem> info,
                                                tarnwick::rt::ShutdownReceiver shutdown);

/// Depth-status texts to "depth-status" as bare JSON strings. With `state`, each text also goes
/// to a running recording.
boost::asio::awaitable<void> ws_status_background(std::shared_ptr<AppHandle> app,
                                                  tarnwick::rt::Receiver<tarnwick::DepthStatusItem> status,
                                                  tarnwick::rt::ShutdownReceiver shutdown,
                                                  std::shared_ptr<AppState> state = nullptr);

/// LULD bands of `symbol` to "luld-update". Announces "luld-connection-status" true at start when
/// LULD is enabled, and false whenever it ends by its signal or its channel. Takes the LULD
/// pump's own shutdown signal, not the connection's.
boost::asio::awaitable<void> luld_multiplexed_background(std::shared_ptr<AppHandle> app,
                                                         std::shared_ptr<AppState> state, std::string symbol,
                                                         tarnwick::rt::Receiver<tarnwick::LuldUpdate> luld,
                                                         tarnwick::rt::ShutdownReceiver shutdown);

}  // namespace tarnwick_gui
