#pragma once

// Errors as values: an operation returns its result or an `Error` carrying a message. An error
// wrapped in context shows the context message ("Failed to bind tunnel listener") and carries
// what caused it ("Address already in use") for whoever wants the detail. A caller that decides
// by the kind of failure reads `code`, set where the failure is known; the texts are for people.

#include <string>
#include <utility>
#include <variant>

namespace tarnwick {

/// The kinds of failure that some caller tells apart. Everything else is `unspecified`.
enum class ErrorCode {
    unspecified,
    connect_refused,   // the peer could not be resolved or reached
    client_id_in_use,  // the TWS gateway refused the client id as taken
    handshake_closed,  // the peer closed the connection during the handshake
    handshake_failed,  // the handshake failed another way (a bad frame, a socket error)
    bad_argument,      // a command argument missing or of the wrong type
};

struct Error {
    Error() = default;
    Error(std::string message_, std::string cause_ = {}) : message(std::move(message_)), cause(std::move(cause_)) {}
    Error(ErrorCode code_, std::string message_) : message(std::move(message_)), code(code_) {}

    std::string message;
    std::string cause;  // empty unless the error was wrapped in context
    ErrorCode code = ErrorCode::unspecified;

    /// The error under an outer context message, which becomes its message. The kind stays:
    /// context says where a failure happened, not what it was.
    Error context(std::string outer) const {
        Error wrapped{std::move(outer), detail()};
        wrapped.code = code;
        return wrapped;
    }

    /// The message followed by the whole chain of causes.
    std::string detail() const { return cause.empty() ? message : message + ": " + cause; }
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
