#include <tarnwick/tws/ibkr_client.hpp>

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <tarnwick/log.hpp>
#include <tarnwick/rt/notify.hpp>
#include <tarnwick/rt/task.hpp>
#include <tarnwick/tws/ibkr.hpp>

#include "tws/client.hpp"

namespace tarnwick::ibkr_client {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> company_task(ibkr::ClientHandle client, std::string symbol,
                                   rt::Sender<CompanyInfoItem> company_info) {
    CompanyInfoItem info = co_await ibkr::fetch_company_info(std::move(client), std::move(symbol));
    (void)co_await company_info.send(std::move(info));  // nobody listening is fine
    company_info.release();
}

/// Keeps the set-up's reference to the client until the connection's shutdown, and then ends
/// the gateway session at once.
asio::awaitable<void> holder_task(rt::ShutdownReceiver shutdown, ibkr::ClientHandle client, std::string symbol) {
    // A signal raised before this task first looks counts as well, and so does every sender gone.
    co_await shutdown.wait_for_stop();
    // The stream tasks would let go only at their next record, which on a quiet symbol can be
    // minutes away; meanwhile the gateway keeps the client id taken and the next connect would
    // get another one. Closing cancels every request and ends their streams now.
    client->close();
    client.reset();
    log::get("tarnwick::ibkr_client")->info("IBKR direct connection released for {}", symbol);
}

struct ConnectRun {
    std::optional<Result<ibkr::ClientHandle>> result;
    rt::Notify done;
};

asio::awaitable<void> connect_task(std::shared_ptr<ConnectRun> run, ibkr::TwsSettings settings,
                                   std::shared_ptr<FeedHealth> health) {
    run->result = co_await ibkr::connect(settings, std::move(health));
    run->done.notify_all();
}

/// The connect with its client-id fallback, given up when the shutdown signal is raised first: a
/// gateway that accepts the socket but never answers the handshake must not hold a disconnect
/// (and every later connect, which waits for this one) for good.
asio::awaitable<Result<ibkr::ClientHandle>> connect_unless_stopped(const ibkr::TwsSettings& settings,
                                                                   rt::ShutdownReceiver& shutdown,
                                                                   std::shared_ptr<FeedHealth> health) {
    auto run = std::make_shared<ConnectRun>();
    auto task = rt::Task::spawn(co_await asio::this_coro::executor, connect_task(run, settings, std::move(health)));
    struct AbortOnExit {  // an aborted caller takes its connect attempt along
        rt::Task& task;
        ~AbortOnExit() { task.abort(); }
    } abort_on_exit{task};
    while (!run->result) {
        if (shutdown.stop_requested()) {
            task.abort();
            co_await task.join();
            co_return Error{"connect abandoned: the connection was shut down"};
        }
        co_await rt::wait_any(run->done, shutdown.readiness());
    }
    co_return std::move(*run->result);
}

}  // namespace

asio::awaitable<Result<TwsFeedReceivers>> subscribe(const ibkr::TwsSettings& settings, std::string symbol,
                                                    rt::ShutdownReceiver shutdown, std::shared_ptr<FeedHealth> health) {
    auto connected = co_await connect_unless_stopped(settings, shutdown, health);
    if (!connected) co_return std::move(connected).error();
    ibkr::ClientHandle client = std::move(*connected);
    auto executor = client->executor();

    TwsFeedReceivers feed;
    feed.depth = ibkr::subscribe_depth(client, symbol, settings.depth_rows);
    feed.trades = ibkr::subscribe_trades(client, symbol);
    feed.volume = ibkr::subscribe_rtvolume(client, symbol);

    auto [company_tx, company_rx] = rt::make_channel<CompanyInfoItem>(company_info_capacity);
    feed.company_info = std::move(company_rx);
    rt::Task::spawn(executor, company_task(client, symbol, std::move(company_tx)));

    rt::Task::spawn(executor, holder_task(std::move(shutdown), std::move(client), std::move(symbol)));
    if (health) feed_health::note_live(*health);
    co_return std::move(feed);
}

}  // namespace tarnwick::ibkr_client
