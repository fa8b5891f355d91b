// What every session and stream of one running relay shares: settings, the log and the load.
#pragma once
#include <memory>

#include "relay/limits.h"
#include "relay/log.h"
#include "relay/relay_load.h"

namespace corvane::relay {

struct RelayContext {
    RelayLimits limits;
    bool allow_private_targets = false;
    bool log_streams = false;
    // Carriers of older clients (keystream hello) are admitted too.
    bool accept_previous_hello = false;
    // QUIC clients that offer parity beside their packets get it.
    bool quic_fec = true;
    Logger log;
    std::shared_ptr<RelayLoad> load = std::make_shared<RelayLoad>(RelayLimits{});
};

}  // namespace corvane::relay
