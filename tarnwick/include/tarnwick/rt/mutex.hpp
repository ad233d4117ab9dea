#pragma once

// An asynchronous mutex for the few locks held across a wait (a connect in progress, a task
// slot while its task is joined). Waiting for it suspends the task, never the thread.

#include <utility>

#include <tarnwick/rt/notify.hpp>

namespace tarnwick::rt {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : mutex_(m) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() noexcept {
            if (mutex_) std::exchange(mutex_, nullptr)->release();
        }
        bool owns_lock() const noexcept { return mutex_ != nullptr; }

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock() {
        while (locked_) co_await wait_any(released_);
        locked_ = true;
        co_return Guard(this);
    }

    Guard try_lock() {
        if (locked_) return Guard();
        locked_ = true;
        return Guard(this);
    }

    bool locked() const noexcept { return locked_; }

private:
    void release() noexcept {
        locked_ = false;
        released_.notify_all();
    }

    bool locked_ = false;
    Notify released_;
};

}  // namespace tarnwick::rt
