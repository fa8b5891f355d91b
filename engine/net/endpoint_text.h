// An address and port as people read them: "192.0.2.1:443", "[2001:db8::1]:443".
#pragma once
#include <string>

namespace corvane::net {

// Any Asio IP endpoint (TCP or UDP).
template <class Endpoint>
std::string endpoint_text(const Endpoint& ep) {
    auto a = ep.address().to_string();
    return (ep.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(ep.port());
}

}  // namespace corvane::net
