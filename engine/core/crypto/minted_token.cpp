/*
 * Creates, prints, parses and checks tokens that carry their own terms. Minting writes the terms,
 * tags them with the fleet key and derives the secret from the finished id; a holder of that key
 * can repeat both steps from the id alone.
 */
#include "core/crypto/minted_token.h"

#include <algorithm>

#include "core/base64url.h"
#include "core/crypto/hmac.h"

namespace corvane::core {
namespace {

constexpr std::string_view kTagLabel = "corvane-cv2-tag";
constexpr std::string_view kSecretLabel = "corvane-cv2-secret";
constexpr size_t kTermsLen = kMintedIdLen - kMintedTagLen;
// Ties the length to the field widths; a changed field must also change the offsets in
// minted_terms.
static_assert(kTermsLen == 1 + 1 + 2 + 4 + 4 + 4);

// Covers only the terms, so it can run before the tag part of the id is filled.
Digest full_tag(const FleetKey& key, const MintedId& id) {
    return hmac_sha256(ByteView(key), {as_bytes(kTagLabel), ByteView(id.data(), kTermsLen)});
}

}  // namespace

MintedToken mint_token(const FleetKey& key, const MintedTerms& terms) {
    Bytes head;
    head.push_back(kMintedVersion);
    head.push_back(terms.flags);
    put_u16(head, terms.generation);
    put_u32(head, terms.account);
    put_u32(head, terms.serial);
    put_u32(head, terms.expiry_unix);
    MintedToken t;
    std::copy(head.begin(), head.end(), t.id.begin());
    const Digest tag = full_tag(key, t.id);
    std::copy_n(tag.begin(), kMintedTagLen, t.id.begin() + kTermsLen);
    // Must come after the tag is copied in, because the secret covers the whole id.
    t.secret = minted_secret(key, t.id);
    return t;
}

std::string minted_token_text(const MintedToken& token) {
    Bytes raw(token.id.begin(), token.id.end());
    raw.insert(raw.end(), token.secret.begin(), token.secret.end());
    return std::string(kMintedPrefix) + base64url_encode(raw);
}

std::optional<MintedToken> parse_minted_token(std::string_view text) {
    if (!text.starts_with(kMintedPrefix)) return std::nullopt;
    auto raw = base64url_decode(text.substr(kMintedPrefix.size()));
    // Exactly 64 bytes, which is 86 characters after the prefix.
    if (!raw || raw->size() != kMintedIdLen + sizeof(Digest)) return std::nullopt;
    MintedToken t;
    std::copy_n(raw->begin(), kMintedIdLen, t.id.begin());
    std::copy_n(raw->begin() + kMintedIdLen, sizeof(Digest), t.secret.begin());
    // Checks only the version byte; verifying the tag takes the fleet key.
    if (!minted_terms(t.id)) return std::nullopt;
    return t;
}

std::optional<MintedTerms> minted_terms(const MintedId& id) {
    if (id[0] != kMintedVersion) return std::nullopt;
    MintedTerms terms;
    terms.flags = id[1];
    terms.generation = get_u16(id.data() + 2);
    terms.account = get_u32(id.data() + 4);
    terms.serial = get_u32(id.data() + 8);
    terms.expiry_unix = get_u32(id.data() + 12);
    return terms;
}

bool minted_tag_valid(const FleetKey& key, const MintedId& id) {
    const Digest tag = full_tag(key, id);
    uint8_t diff = 0;
    // Collects the differences of all 16 bytes without an early exit, so timing does not show
    // where a mismatch lies.
    for (size_t i = 0; i < kMintedTagLen; ++i) diff |= tag[i] ^ id[kTermsLen + i];
    return diff == 0;
}

Digest minted_secret(const FleetKey& key, const MintedId& id) {
    return hmac_sha256(ByteView(key), {as_bytes(kSecretLabel), ByteView(id)});
}

}  // namespace corvane::core
