/*
 * Opens a direct connection to the gateway and turns it into the feed's receivers. subscribe
 * connects and starts the depth, trade and volume subscriptions. It then spawns two tasks on the
 * client's executor: one fetches company information into a channel, and the other holds a client
 * reference until shutdown so the connection outlives subscribe's return.
 */
#include <tarnwick/ibkr_client.hpp>

#include <utility>

#include <tarnwick/ibkr.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/rt/notify.hpp>
#include <tarnwick/rt/task.hpp>

#include "tws/client.hpp"

namespace tarnwick::ibkr_client {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> company_task(ibkr::ClientHandle client, std::string symbol,
                                   rt::Sender<CompanyInfoItem> company_info) {
    CompanyInfoItem info = co_await ibkr::fetch_company_info(std::move(client), std::move(symbol));
    (void)co_await company_info.send(std::move(info));  // nobody listening is fine
    // Drops this task's sender once its single item has been sent or refused.
    company_info.release();
}

/// Keeps the set-up's reference to the client until the connection's shutdown.
asio::awaitable<void> holder_task(rt::ShutdownReceiver shutdown, ibkr::ClientHandle client, std::string symbol) {
    // A signal raised before this task first looks counts as well, and so does every sender gone.
    co_await shutdown.wait_for_stop();
    client.reset();
    log::get("tarnwick::ibkr_client")->info("IBKR direct connection released for {}", symbol);
}

}  // namespace

asio::awaitable<Result<TwsFeedReceivers>> subscribe(const Args& args, std::string symbol, rt::ShutdownReceiver shutdown,
                                                    std::shared_ptr<FeedHealth> health) {
    auto connected = co_await ibkr::connect(args, health);
    // A failed connect returns its error before any subscription or task is started.
    if (!connected) co_return std::move(connected).error();
    ibkr::ClientHandle client = std::move(*connected);
    auto executor = client->executor();

    TwsFeedReceivers feed;
    feed.depth = ibkr::subscribe_depth(client, symbol, args.ibkr_rows);
    feed.trades = ibkr::subscribe_trades(client, symbol);
    feed.volume = ibkr::subscribe_rtvolume(client, symbol);

    auto [company_tx, company_rx] = rt::make_channel<CompanyInfoItem>(company_info_capacity);
    feed.company_info = std::move(company_rx);
    // client and symbol are copied here before the next line moves them into the holder; swapping
    // the two lines would hand this task moved-from values.
    rt::Task::spawn(executor, company_task(client, symbol, std::move(company_tx)));

    rt::Task::spawn(executor, holder_task(std::move(shutdown), std::move(client), std::move(symbol)));
    // Marked live only after every subscription and both tasks are in place.
    if (health) feed_health::note_live(*health);
    co_return std::move(feed);
}

}  // namespace tarnwick::ibkr_client
