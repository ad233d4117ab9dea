#pragma once

// The shared asynchronous runtime: one io_context driven by one thread of its own.

#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::rt {

namespace asio = boost::asio;

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context::executor_type executor() noexcept { return context_.get_executor(); }
    asio::io_context& context() noexcept { return context_; }
    /// Stops the loop and joins the thread; pending tasks are destroyed with the context.
    void stop();

private:
    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace tarnwick::rt
