#include "relay/relay_load.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace corvane::relay {

RelayLoad::RelayLoad(const RelayLimits& limits)
    : memory(std::make_shared<Allowance>(limits.max_relay_buffer)),
      descriptors(std::make_shared<Allowance>(limits.max_descriptors ? limits.max_descriptors
                                                                     : default_descriptor_ceiling())),
      token_descriptors(limits.max_token_descriptors ? limits.max_token_descriptors : descriptors->limit() / 2),
      handshakes(std::make_shared<net::HandshakeGate>(net::HandshakeGate::Limits{
          limits.max_handshakes, limits.max_handshakes_per_address, limits.max_failed_handshakes_per_minute})),
      refusals(limits.refusal_log_interval) {}

GateRefusal gate_refusal(net::HandshakeGate::Verdict verdict) {
    switch (verdict) {
        case net::HandshakeGate::Verdict::TooMany: return {Refusal::Handshakes, "too many handshakes"};
        case net::HandshakeGate::Verdict::TooManyFailures:
            return {Refusal::FailedHandshakes, "too many failed handshakes from its address"};
        default: return {Refusal::HandshakesPerAddress, "too many handshakes from its address"};
    }
}

std::string load_report(const RelayLoad& load, size_t sessions) {
    auto n = [](size_t v) { return std::to_string(v); };
    return "load: sessions=" + n(sessions) + " carriers=" + n(load.carriers.load()) +
           " streams=" + n(load.streams.load()) + " handshakes=" + n(load.handshakes->count()) +
           " buffered=" + n(load.memory->used()) + "/" + n(load.memory->limit()) +
           " descriptors=" + n(load.descriptors->used()) + "/" + n(load.descriptors->limit()) +
           " open_descriptors=" + n(open_descriptors()) + " quic_connections=" + n(load.quic_connections.load()) +
           " quic_streams=" + n(load.quic_streams.load()) + " refused: " + load.refusals.summary();
}

size_t open_descriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    size_t count = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++count;
    ::closedir(d);
    return count > 0 ? count - 1 : 0;  // the directory's own descriptor
}

size_t default_descriptor_ceiling() {
    rlimit rl{};
    size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) soft = size_t(rl.rlim_cur);
    else if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) soft = size_t(1) << 20;
    size_t margin = std::max<size_t>(64, soft / 10);
    return soft > margin ? soft - margin : soft / 2;
}

}  // namespace corvane::relay
