// The HTTP proxy's request head: where it ends, what it asks for, and the request to forward.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace corvane::client {

inline constexpr std::string_view kHttpTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kHttpBlocked = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kHttpNoStream = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

inline constexpr size_t kHttpHeadInitialCapacity = 2048;
inline constexpr size_t kHttpHeadReadSize = 1024;
inline constexpr size_t kHttpHeadLimit = 32768;

// Offset of the first "\r\n\r\n" in buf, searched from its start; nullopt when absent.
// The head is buf[0, offset); early body bytes start at offset + 4.
std::optional<size_t> find_head_end(ByteView buf);

struct HttpPlan {
    enum class Kind { Close, Connect, Forward } kind = Kind::Close;
    std::string host;
    uint16_t port = 0;
    // CONNECT: bytes that followed the head. Forward: the rewritten request plus those bytes.
    Bytes initial;
};

// Decide what to do with one request head (bytes before "\r\n\r\n") and the bytes after it.
HttpPlan plan_http_request(ByteView head, ByteView after_head);

}  // namespace corvane::client
