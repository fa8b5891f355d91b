// What every session and stream of one running relay shares: settings and the log.
#pragma once
#include "relay/limits.h"
#include "relay/log.h"

namespace corvane::relay {

struct RelayContext {
    RelayLimits limits;
    bool allow_private_targets = false;
    bool log_streams = false;
    Logger log;
};

}  // namespace corvane::relay
