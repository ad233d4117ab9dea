#pragma once

// Errors as values: an operation returns its result or an `Error` carrying a message, optionally
// wrapped in context ("Failed to bind tunnel listener: Address already in use").

#include <string>
#include <utility>
#include <variant>

namespace tarnwick {

struct Error {
    std::string message;

    /// The same error under an outer context message.
    Error context(std::string outer) const { return Error{std::move(outer) + ": " + message}; }
};

template <class T>
class Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}
    /// A value built in place, for results that are filled in rather than moved in.
    template <class... Args>
    explicit Result(std::in_place_t, Args&&... args) : data_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    bool has_value() const noexcept { return data_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const& { return std::get<1>(data_); }
    Error&& error() && { return std::get<1>(std::move(data_)); }

private:
    std::variant<T, Error> data_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    const Error& error() const& { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace tarnwick
