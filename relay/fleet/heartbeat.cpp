/*
 * Turns a heartbeat into JSON text and back, and signs or checks such text with Ed25519. The
 * signature covers the exact bytes of the body, so it has to be checked against the text as
 * received, not against a heartbeat decoded and encoded again. Decoding does not look at the
 * signature; the caller pairs the two steps.
 */
#include "relay/fleet/heartbeat.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "core/base64url.h"
#include "core/bytes.h"

namespace corvane::fleet {

using nlohmann::json;

std::string encode_heartbeat(const Heartbeat& hb) {
    return json{{"relay", hb.relay_id}, {"ts", hb.ts},           {"region", hb.region}, {"host", hb.host},
                {"version", hb.version}, {"draining", hb.draining}, {"load", hb.load},     {"cursor", hb.cursor}}
        .dump();
}

Result<Heartbeat> decode_heartbeat(std::string_view body) {
    // With exceptions off, bad text gives a discarded value; at() then throws on it, so broken
    // JSON, a missing field and a wrong type all end in the one catch below.
    const json j = json::parse(body, nullptr, false);
    Heartbeat hb;
    try {
        hb.relay_id = j.at("relay").get<std::string>();
        hb.ts = j.at("ts").get<int64_t>();
        hb.region = j.at("region").get<std::string>();
        hb.host = j.at("host").get<std::string>();
        hb.version = j.at("version").get<std::string>();
        hb.draining = j.at("draining").get<bool>();
        hb.load = j.at("load").get<double>();
        hb.cursor = j.at("cursor").get<uint64_t>();
    } catch (const std::exception&) {
        return make_error(ErrorCategory::Protocol, "not a heartbeat");
    }
    if (hb.relay_id.empty() || hb.relay_id.size() > 64) return make_error(ErrorCategory::Protocol, "bad relay id");
    return hb;
}

std::string sign_body(std::string_view body, const IdentitySecretKey& key) {
    std::array<uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(body.data()), body.size(), key.data());
    return core::base64url_encode(sig);
}

bool body_signed_by(std::string_view body, std::string_view signature, const IdentityPublicKey& key) {
    auto sig = core::base64url_decode(signature);
    // The length is compared first because the verifier reads crypto_sign_BYTES from the pointer,
    // whatever the decoded size.
    return sig && sig->size() == crypto_sign_BYTES &&
           crypto_sign_verify_detached(sig->data(), reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                       key.data()) == 0;
}

void make_identity_keys(IdentityPublicKey& pub, IdentitySecretKey& sec) {
    // A repeated call returns 1, not an error, so only a negative result stops the process.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pub.data(), sec.data());
}

}  // namespace corvane::fleet
