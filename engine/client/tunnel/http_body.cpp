/*
 * Finds the end of a request body in input that may be cut at any byte. The state, the remaining
 * count and the partial line carry over between calls, so each call resumes where the last one
 * stopped. Done and Bad are final: after either, take accepts 0 bytes.
 */
#include "client/tunnel/http_body.h"

#include <algorithm>

namespace corvane::client {

RequestBodyFramer::RequestBodyFramer(Mode mode, uint64_t n)
    : state_(mode == Mode::Chunked ? State::Size : (n == 0 ? State::Done : State::Length)), remaining_(n) {}

size_t RequestBodyFramer::take(ByteView in) {
    if (state_ == State::Length) {
        size_t n = size_t(std::min<uint64_t>(remaining_, in.size()));
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::Done;
        return n;
    }
    // A length body that is already complete comes here too and gets 0, since the loop does not
    // run in Done.
    return take_chunked(in);
}

bool RequestBodyFramer::take_line(uint8_t c) {
    if (c == '\n') return true;
    // The limit counts a trailing "\r" but not the "\n". Callers clear line_ after each finished
    // line, so it applies per line.
    if (line_.size() >= kMaxLine) {
        state_ = State::Bad;
        return false;
    }
    line_.push_back(char(c));
    return false;
}

namespace {
// Hex chunk size before any ";extension"; nullopt when malformed or absurdly large.
bool parse_chunk_size(std::string line, uint64_t& out) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = line.substr(0, line.find(';'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // Fifteen hex digits stay below 2^60, so the sum below cannot overflow. Leading zeros count
    // towards the fifteen.
    if (line.empty() || line.size() > 15) return false;
    uint64_t v = 0;
    // For "1a;x=1\r" only "1a" is left by now: 1, then 1 * 16 + 10 = 26.
    for (char c : line) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + uint64_t(d);
    }
    out = v;
    return true;
}
}  // namespace

size_t RequestBodyFramer::take_chunked(ByteView in) {
    size_t i = 0;
    while (i < in.size() && state_ != State::Done && state_ != State::Bad) {
        switch (state_) {
        case State::Size:
            if (take_line(in[i++])) {
                uint64_t size = 0;
                if (!parse_chunk_size(line_, size)) {
                    state_ = State::Bad;
                    break;
                }
                line_.clear();
                remaining_ = size;
                state_ = size == 0 ? State::Trailer : State::Data;
            }
            break;
        case State::Data: {
            size_t n = size_t(std::min<uint64_t>(remaining_, in.size() - i));
            i += n;
            remaining_ -= n;
            if (remaining_ == 0) state_ = State::DataEnd;
            break;
        }
        // Only a bare line end may follow the data; anything else means the chunk size did not
        // match.
        case State::DataEnd:
            if (take_line(in[i++])) {
                bool empty = line_.empty() || line_ == "\r";
                line_.clear();
                state_ = empty ? State::Size : State::Bad;
            }
            break;
        // Trailer fields pass unchecked until a blank line. After "0\r\n", an immediate "\r\n"
        // completes the body.
        case State::Trailer:
            if (take_line(in[i++])) {
                bool empty = line_.empty() || line_ == "\r";
                line_.clear();
                if (empty) state_ = State::Done;
            }
            break;
        default:
            break;
        }
    }
    // Size lines, line ends and trailers are counted along with the data, so the framing is
    // forwarded unchanged. Bytes read up to a malformed line are counted too, so the caller has to
    // check failed().
    return i;
}

}  // namespace corvane::client
