// Named link profiles and the per-direction settings derived from them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "linkem/link_model.h"

namespace corvane::linkem {

struct Profile {
    std::string name;
    double rtt_ms = 0;     // round trip; each direction gets half
    double loss = 0;       // per direction
    double down_mbit = 0;  // ground -> cabin
    double up_mbit = 0;    // cabin -> ground
    double jitter_ms = 0;  // one-way delay varies within +-jitter
    double queue_ms = 250; // queue bound, in time at the direction's rate
};

enum class Direction { Down, Up };

const std::vector<Profile>& builtin_profiles();
Result<Profile> find_profile(const std::string& name);
DirectionSettings direction_settings(const Profile& p, Direction d, bool reorder);
std::string describe(const DirectionSettings& s);  // one line, for the start-up banner

}  // namespace corvane::linkem
