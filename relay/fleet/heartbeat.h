// A relay's heartbeat: what it tells the service every few seconds, signed with its own
// Ed25519 identity key, and the service's answer (its clock and the next revocation page).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::fleet {

using IdentityPublicKey = std::array<uint8_t, 32>;
using IdentitySecretKey = std::array<uint8_t, 64>;

inline constexpr std::string_view kSignatureHeader = "X-Corvane-Signature";
inline constexpr std::string_view kHeartbeatPath = "/v1/fleet/heartbeat";

struct Heartbeat {
    std::string relay_id;
    int64_t ts = 0;  // the relay's clock, seconds since 1970; must increase
    std::string region;
    std::string host;  // HOST:PORT clients reach it on
    std::string version;
    bool draining = false;
    double load = 0;      // the highest of its budgets' use, 0..1
    uint64_t cursor = 0;  // last revocation seq it holds
};

std::string encode_heartbeat(const Heartbeat& hb);
Result<Heartbeat> decode_heartbeat(std::string_view body);

// base64url of the Ed25519 signature over the body's bytes.
std::string sign_body(std::string_view body, const IdentitySecretKey& key);
bool body_signed_by(std::string_view body, std::string_view signature, const IdentityPublicKey& key);

void make_identity_keys(IdentityPublicKey& pub, IdentitySecretKey& sec);

}  // namespace corvane::fleet
