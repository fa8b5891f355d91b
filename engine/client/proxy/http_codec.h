// The HTTP proxy's request head: where it ends, what it asks for, and the request to forward.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/tunnel/http_body.h"
#include "core/bytes.h"

namespace corvane::client {

inline constexpr std::string_view kHttpTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kHttpBlocked = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kHttpNoStream = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kHttpBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

inline constexpr size_t kHttpHeadInitialCapacity = 2048;
inline constexpr size_t kHttpHeadReadSize = 1024;
inline constexpr size_t kHttpHeadLimit = 32768;

// The end of a request head: the first empty line, whether lines end in "\r\n" or a bare "\n".
// The head is buf[0, head_len); what follows it starts at body_start.
struct HeadEnd {
    size_t head_len = 0;
    size_t body_start = 0;
    bool operator==(const HeadEnd&) const = default;
};
std::optional<HeadEnd> find_head_end(ByteView buf);

struct HttpPlan {
    // BadRequest: answer kHttpBadRequest and close; nothing is sent anywhere.
    enum class Kind { Close, BadRequest, Connect, Forward } kind = Kind::Close;
    std::string host;
    uint16_t port = 0;
    // CONNECT: bytes that followed the head. Forward: the rewritten request plus the part of
    // those bytes that belongs to its body.
    Bytes initial;
    // Forward: where the rest of the body ends. One request per connection: nothing the client
    // sends after it is forwarded, and the origin is asked to close after its response.
    std::optional<RequestBodyFramer> body;
};

// Decide what to do with one request head (bytes before "\r\n\r\n") and the bytes after it.
HttpPlan plan_http_request(ByteView head, ByteView after_head);

}  // namespace corvane::client
