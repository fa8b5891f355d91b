// Where a plain HTTP request's body ends, so that the proxy forwards exactly one request and
// nothing the client sends after it can reach that request's host.
#pragma once
#include <cstdint>
#include <string>

#include "core/bytes.h"

namespace corvane::client {

class RequestBodyFramer {
public:
    static RequestBodyFramer none() { return RequestBodyFramer(Mode::Length, 0); }
    static RequestBodyFramer length(uint64_t n) { return RequestBodyFramer(Mode::Length, n); }
    static RequestBodyFramer chunked() { return RequestBodyFramer(Mode::Chunked, 0); }

    // How many leading bytes of `in` still belong to the body; the rest is not this request's.
    size_t take(ByteView in);
    bool complete() const { return state_ == State::Done; }
    // The chunked framing was malformed; the request cannot be finished.
    bool failed() const { return state_ == State::Bad; }

private:
    enum class Mode { Length, Chunked };
    enum class State { Length, Size, Data, DataEnd, Trailer, Done, Bad };
    RequestBodyFramer(Mode mode, uint64_t n);
    size_t take_chunked(ByteView in);
    // Completes one line of at most kMaxLine bytes; true once its "\n" has been seen.
    bool take_line(uint8_t c);

    static constexpr size_t kMaxLine = 4096;
    State state_;
    uint64_t remaining_ = 0;
    std::string line_;
};

}  // namespace corvane::client
