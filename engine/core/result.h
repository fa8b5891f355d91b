// Failures as values: every fallible engine operation returns Result<T>.
#pragma once
#include <concepts>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

enum class ErrorCategory {
    Io,        // socket or file operation failed
    Protocol,  // peer sent bytes we cannot accept
    Timeout,   // a timer won a race
    Resolve,   // name lookup failed
    Config,    // bad configuration or argument
    Auth,      // credentials refused
};

struct Error {
    ErrorCategory category = ErrorCategory::Io;
    std::string message;
};

inline Error make_error(ErrorCategory c, std::string msg) { return Error{c, std::move(msg)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // Default-constructible so asio's co_spawn can hold one; starts as a default value.
    Result() requires std::default_initializable<T> : v_(T{}) {}
    Result(T value) : v_(std::move(value)) {}
    Result(Error err) : v_(std::move(err)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    T& operator*() & { return value(); }

    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};

}  // namespace corvane
