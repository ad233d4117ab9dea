/*
 * Moves feed items from the runtime thread to a dedicated writer thread through a mutex-guarded
 * deque. offer stamps and queues each item. run drains the queue in batches, appends, flushes
 * about once a second, then closes the file and posts on_stopped to the executor. stop_requested_
 * is the shared switch that stop, overflow, the destructor and writer failures all set; once it is
 * set, offer queues nothing more.
 */
#include "recording/recorder.hpp"

#include <boost/asio/post.hpp>

#include <tarnwick/log.hpp>

namespace tarnwick_gui {
namespace {

namespace rec = tarnwick::recording;

auto logger() { return tarnwick::log::get("tarnwick_gui"); }

/// How often buffered data is pushed to the file, so that a crash loses at most this much.
constexpr auto flush_period = std::chrono::seconds(1);

std::int64_t ns(std::chrono::nanoseconds d) { return static_cast<std::int64_t>(d.count()); }

}  // namespace

Recorder::Recorder(std::filesystem::path path, boost::asio::any_io_executor executor, OnStopped on_stopped)
    : path_(std::move(path)),
      executor_(std::move(executor)),
      on_stopped_(std::move(on_stopped)),
      started_(std::chrono::steady_clock::now()) {}

tarnwick::Result<std::shared_ptr<Recorder>> Recorder::start(const std::filesystem::path& path,
                                                            const rec::Header& header, std::uint64_t size_limit,
                                                            boost::asio::any_io_executor executor,
                                                            OnStopped on_stopped) {
    auto writer = rec::Writer::create(path, header, size_limit);
    if (!writer) return writer.error();
    // The constructor is private, so make_shared cannot reach it; the object is owned by a
    // shared_ptr from the start, which weak_from_this in run relies on.
    std::shared_ptr<Recorder> recorder(new Recorder(path, std::move(executor), std::move(on_stopped)));
    // The thread holds a raw pointer; the destructor joins the thread before any member is
    // destroyed, which keeps the pointer valid.
    recorder->thread_ = std::thread(
        [raw = recorder.get(), w = std::move(*writer), size_limit]() mutable { raw->run(std::move(w), size_limit); });
    logger()->info("Recording to {}", path.string());
    return recorder;
}

Recorder::~Recorder() {
    {
        std::lock_guard lock(mutex_);
        owner_gone_ = true;
        // An earlier stop keeps its own message, such as the overflow reason.
        if (!stop_requested_) {
            stop_requested_ = true;
            stop_message_ = "Recording saved";
        }
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Recorder::offer(rec::Item item) {
    if (refused_) return;
    const auto now = std::chrono::steady_clock::now();
    // Each record carries wall-clock nanoseconds since the epoch and steady-clock nanoseconds
    // since the recorder was made.
    rec::Record record{ns(std::chrono::system_clock::now().time_since_epoch()), ns(now - started_), std::nullopt,
                       std::move(item)};
    bool overflow = false;
    {
        std::lock_guard lock(mutex_);
        if (stop_requested_) return;
        // At 65536 queued items the writer counts as lost: items already queued are still written,
        // this one is dropped, and the stop message names the disk.
        if (queue_.size() >= queue_capacity) {
            overflow = true;
            stop_requested_ = true;
            stop_message_ = "Recording stopped: the disk could not keep up with the feed";
        } else {
            queue_.push_back(std::move(record));
        }
    }
    if (overflow) {
        // Set outside the lock because only the runtime thread touches refused_, and it lets later
        // offers return without locking.
        refused_ = true;
        wake_.notify_one();
        return;
    }
    ++offered_;
    // The writer wakes by itself at least once a second; waking it for every item would cost
    // the feed a system call per update.
    if (offered_ % 1024 == 0) wake_.notify_one();
}

void Recorder::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stop_requested_) return;
        stop_requested_ = true;
        stop_message_ = "Recording saved";
    }
    wake_.notify_one();
}

void Recorder::run(rec::Writer writer, std::uint64_t size_limit) {
    std::deque<rec::Record> batch;
    std::string message;
    bool write_failed = false;  // the message already reports a failed write
    auto last_flush = std::chrono::steady_clock::now();
    for (bool stopping = false; !stopping && message.empty();) {
        {
            std::unique_lock lock(mutex_);
            // Wakes after one flush period at the latest, or earlier when a stop is requested or
            // 1024 items are waiting.
            wake_.wait_for(lock, flush_period, [&] { return stop_requested_ || queue_.size() >= 1024; });
            // Swapping leaves the queue empty, since batch was cleared last round, and lets offer
            // continue while the batch is written unlocked.
            batch.swap(queue_);
            stopping = stop_requested_;
            // The batch taken together with the stop is still written before the loop ends.
            if (stopping) message = stop_message_;
        }
        std::string failure;
        for (const auto& record : batch) {
            auto appended = writer.append(record);
            if (!appended) {
                failure = "Recording failed: " + appended.error().message;
                write_failed = true;
                break;
            }
            if (*appended == rec::AppendOutcome::limit_reached) {
                failure =
                    "Recording stopped: size limit of " + std::to_string(size_limit / (1024 * 1024)) + " MB reached";
                break;
            }
        }
        batch.clear();
        if (!failure.empty()) {
            message = failure;
            break;
        }
        if (std::chrono::steady_clock::now() - last_flush >= flush_period) {
            if (auto flushed = writer.flush(); !flushed) {
                message = "Recording failed: " + flushed.error().message;
                write_failed = true;
                break;
            }
            last_flush = std::chrono::steady_clock::now();
        }
    }
    // The first failure is the one worth reporting; closing after it usually fails as well.
    if (auto closed = writer.close(); !closed && !write_failed) message = "Recording failed: " + closed.error().message;
    logger()->info("{} ({} items): {}", message, writer.records(), path_.string());

    std::lock_guard lock(mutex_);
    // A failure ends the recording on the writer's side; the runtime side learns it from here.
    stop_requested_ = true;
    auto self = weak_from_this().lock();
    // No callback while the destructor runs, or when no shared_ptr owns the recorder any more.
    if (owner_gone_ || !self) return;
    boost::asio::post(executor_, [self = std::move(self), message] {
        // The posted job joins the writer thread, which ends right after run returns, before
        // calling on_stopped; self keeps the recorder alive until then.
        if (self->thread_.joinable()) self->thread_.join();
        if (self->on_stopped_) self->on_stopped_(*self, message);
    });
}

}  // namespace tarnwick_gui
