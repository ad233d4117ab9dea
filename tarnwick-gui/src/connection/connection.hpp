#pragma once

// One market-data connection: everything that lives exactly as long as it. A connect creates the
// record before it starts the transport, the pumps it starts share it, and the disconnect that ends
// the connection stops its tasks and drops it, so every connection starts from a fresh record and
// nothing is reset field by field.
//
// Confined to the runtime thread like `AppState`: a critical section is the code between two
// `co_await`s. Each task slot has its own lock because a disconnect holds it while it joins the
// aborted task. `depth_dirty` is atomic because the set-depth command may raise it from any task.
// The pumps hold the record by a shared pointer, so a pump still being joined never reads a record
// that is gone.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <tarnwick/book.hpp>
#include <tarnwick/metrics.hpp>
#include <tarnwick/rt.hpp>

namespace tarnwick_gui {

/// A background task handle with the lock that disconnect holds while it joins the task.
struct TaskSlot {
    tarnwick::rt::AsyncMutex lock;
    std::optional<tarnwick::rt::Task> task;
};

struct Connection {
    /// A fresh connection to `symbol`: an empty book, new statistics, every slot empty.
    explicit Connection(const std::string& symbol);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// The transport's and the pumps' stop signal; raised and dropped once, by the disconnect.
    std::optional<tarnwick::rt::ShutdownSender> shutdown_tx;
    TaskSlot depth_task;
    TaskSlot trades_task;
    TaskSlot rtvolume_task;
    TaskSlot info_task;
    TaskSlot status_task;
    /// The feed-health pump, when the transport keeps a health record.
    TaskSlot health_task;
    /// The LULD pump has a stop signal of its own; a disconnect stops it last.
    std::optional<tarnwick::rt::ShutdownSender> luld_shutdown_tx;
    TaskSlot luld_task;
    bool luld_connected = false;
    tarnwick::L2Book book;
    tarnwick::MetricsTracker metrics;
    double total_volume = 0.0;
    double vwap = 0.0;
    /// Raised to force one depth emission without a book change; consumed by the depth pump.
    std::atomic<bool> depth_dirty{false};
};

}  // namespace tarnwick_gui
