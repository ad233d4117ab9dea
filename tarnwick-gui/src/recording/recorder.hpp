#pragma once

// A running recording: the pumps offer each feed item on the runtime thread; a writer thread of
// its own compresses and writes them, so that neither compression nor the disk can slow the
// feed. The hand-over is a bounded queue: when the writer falls that far behind, or the disk
// fails, or the size limit is reached, the recording ends (a complete file) and says why.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include <tarnwick/recording/file.hpp>
#include <tarnwick/result.hpp>

namespace tarnwick_gui {

class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    /// Runs on the runtime's executor once the file is complete, with what the page is told.
    using OnStopped = std::function<void(const Recorder& recorder, const std::string& message)>;

    /// Items waiting for the writer before the recording gives up on it.
    static constexpr std::size_t queue_capacity = 1 << 16;

    /// Creates the file and starts the writer thread.
    static tarnwick::Result<std::shared_ptr<Recorder>> start(const std::filesystem::path& path,
                                                             const tarnwick::recording::Header& header,
                                                             std::uint64_t size_limit,
                                                             boost::asio::any_io_executor executor,
                                                             OnStopped on_stopped);

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    /// Completes the file and waits for the writer; `on_stopped` is not called any more.
    ~Recorder();

    /// Hands one item to the writer without waiting. Runtime thread only.
    void offer(tarnwick::recording::Item item);
    /// Asks the writer to complete the file; `on_stopped` follows with "Recording saved".
    void stop();

    const std::filesystem::path& file() const noexcept { return path_; }
    /// Items accepted so far.
    std::uint64_t offered() const noexcept { return offered_; }

private:
    Recorder(std::filesystem::path path, boost::asio::any_io_executor executor, OnStopped on_stopped);
    void run(tarnwick::recording::Writer writer, std::uint64_t size_limit);

    std::filesystem::path path_;
    boost::asio::any_io_executor executor_;
    OnStopped on_stopped_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t offered_ = 0;
    bool refused_ = false;  // runtime side: the queue overflowed once; offer nothing more

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<tarnwick::recording::Record> queue_;  // guarded by mutex_
    bool stop_requested_ = false;                    // guarded by mutex_
    std::string stop_message_;                       // guarded by mutex_; set with stop_requested_
    bool owner_gone_ = false;                        // guarded by mutex_
    std::thread thread_;
};

}  // namespace tarnwick_gui
