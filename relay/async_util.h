// Small coroutine helpers shared by the relay's tasks.
#pragma once
#include <chrono>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/result.h"

namespace corvane::relay {

// Completion token that reports errors as values instead of throwing.
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Runs op, giving up with a Timeout error when limit passes first (op is then cancelled).
// op must report its failures in its Result rather than by throwing.
template <class T>
asio::awaitable<Result<T>> with_timeout(asio::awaitable<Result<T>> op, std::chrono::milliseconds limit,
                                        std::string timeout_message) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto winner = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (winner.index() == 0) co_return std::move(std::get<0>(winner));
    co_return make_error(ErrorCategory::Timeout, std::move(timeout_message));
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_nothrow);
}

}  // namespace corvane::relay
