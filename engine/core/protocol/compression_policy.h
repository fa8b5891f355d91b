// Whether the next chunk of a stream is worth a compression attempt. Both ends of a stream
// use it for what they send.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/protocol/frame.h"

namespace corvane::core {

class CompressionPolicy {
public:
    // After this many chunks in a row that did not shrink, the stream sends raw for good:
    // its bytes are most likely already compressed.
    static constexpr int kGiveUpAfter = 8;

    // TLS to port 443 never compresses.
    static CompressionPolicy for_port(uint16_t target_port) { return CompressionPolicy(target_port != 443); }
    explicit CompressionPolicy(bool enabled) : enabled_(enabled) {}

    bool should_try(size_t chunk_len) const { return enabled_ && chunk_len >= kMinCompressLen; }

    // Report whether an attempted chunk went out compressed.
    void record(bool shrank) {
        failures_ = shrank ? 0 : failures_ + 1;
        if (failures_ >= kGiveUpAfter) enabled_ = false;
    }

    bool enabled() const { return enabled_; }

private:
    bool enabled_;
    int failures_ = 0;
};

}  // namespace corvane::core
