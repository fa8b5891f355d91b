// Relay address text to one socket address, without ever blocking the executor.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::client {

inline constexpr std::string_view kErrCouldNotResolve = "could not resolve server";
inline constexpr std::string_view kErrDnsThreadDropped = "dns thread dropped";

// "1.2.3.4:443" or "[::1]:443" parse without a lookup.
std::optional<asio::ip::tcp::endpoint> parse_literal_endpoint(std::string_view text);

// Literal addresses directly; names through the system resolver on a short-lived thread.
// `keepalive` owns the executor's context: the lookup thread holds it until it has posted
// its answer, so a stopped engine is never torn down under it.
asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve_server(std::string address,
                                                                std::shared_ptr<void> keepalive);

// Blocking lookup (what the lookup thread runs).
Result<asio::ip::tcp::endpoint> resolve_blocking(const std::string& address);

}  // namespace corvane::client
