// How the relay ranks its carriers for the next frame.
#pragma once
#include <cstddef>

namespace corvane::relay {

// The relay sends where frames leave soonest: fewest frames queued first, then the score.
// Carrier sockets keep little unsent data, so a queue builds only behind a carrier that
// cannot send (loss recovery, a smaller window); spreading bytes evenly instead would feed
// it its full share and stall every stream striped across it.
struct CarrierLoad {
    size_t queued_frames = 0;
    double score = 0;
    bool operator<(const CarrierLoad& o) const {
        return queued_frames != o.queued_frames ? queued_frames < o.queued_frames : score < o.score;
    }
};

}  // namespace corvane::relay
