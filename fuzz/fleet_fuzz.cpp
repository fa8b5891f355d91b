// What crosses the fleet's wires from outside: a heartbeat body (the service reads it before
// the signature is checked), a revocation page (the relay parses it before checking its
// signature) and a minted token's text (the app and the relay read what a user typed).
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/crypto/minted_token.h"
#include "relay/fleet/heartbeat.h"
#include "relay/fleet/revocation_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    static const bool sodium_ready = sodium_init() >= 0;
    if (!sodium_ready) __builtin_trap();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // A decoded heartbeat encodes to a body that decodes to the same heartbeat.
    if (auto hb = fleet::decode_heartbeat(text)) {
        auto again = fleet::decode_heartbeat(fleet::encode_heartbeat(hb.value()));
        if (!again || again->relay_id != hb->relay_id || again->ts != hb->ts || again->cursor != hb->cursor ||
            again->draining != hb->draining || again->host != hb->host)
            __builtin_trap();
    }

    // No page is signed by an all-zero key; the parser must still end cleanly.
    static const fleet::FeedPublicKey zero_key{};
    if (fleet::decode_page(text, zero_key)) __builtin_trap();

    // A token that parses is written out as text that parses to the same token.
    if (auto token = core::parse_minted_token(text)) {
        auto again = core::parse_minted_token(core::minted_token_text(*token));
        if (!again || again->id != token->id || again->secret != token->secret) __builtin_trap();
        (void)core::minted_terms(token->id);
    }
    return 0;
}
