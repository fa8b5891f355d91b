/*
 * Builds the client's QUIC settings afresh on each call, so a changed environment variable counts
 * from the next call on.
 */
#include "client/quic_settings/quic_config.h"

#include <cstdlib>

#ifndef CORVANE_RELAY_SERVER_NAME
#define CORVANE_RELAY_SERVER_NAME "relay.corvane.net"
#endif
#ifndef CORVANE_RELAY_CA_FILE
#define CORVANE_RELAY_CA_FILE ""
#endif

namespace corvane::client {

quic::ClientSettings build_quic_client_config(bool tune_udp_buffers) {
    quic::ClientSettings s;
    const char* name = std::getenv("CORVANE_RELAY_SERVER_NAME");
    const char* ca = std::getenv("CORVANE_RELAY_CA_FILE");
    // getenv returns null for an unset name, hence the pointer test first; a variable set to
    // nothing also falls back.
    s.server_name = (name && *name) ? name : CORVANE_RELAY_SERVER_NAME;
    s.ca_file = (ca && *ca) ? ca : CORVANE_RELAY_CA_FILE;
    s.use_system_trust = true;
    s.tune_udp_buffers = tune_udp_buffers;
    return s;
}

}  // namespace corvane::client
