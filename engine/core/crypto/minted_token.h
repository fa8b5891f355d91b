// Minted access tokens: "cv2." and base64url of id (32 bytes) and secret (32 bytes).
// The id carries its own terms under a tag of the fleet key, so that a relay holding the
// fleet key checks a token and derives its secret alone:
//   id     = version 1 | flags 1 | generation 2 | account 4 | serial 4 | expiry 4 | tag 16
//   tag    = HMAC(fleet key, "corvane-cv2-tag" | first 16 bytes of id), first 16 bytes
//   secret = HMAC(fleet key, "corvane-cv2-secret" | id)
// The id is what the hello names the token by; the secret is the carrier secret.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/sha256.h"

namespace corvane::core {

inline constexpr std::string_view kMintedPrefix = "cv2.";
inline constexpr uint8_t kMintedVersion = 2;
inline constexpr size_t kMintedIdLen = 32;
inline constexpr size_t kMintedTagLen = 16;
inline constexpr size_t kFleetKeyLen = 32;

using MintedId = std::array<uint8_t, kMintedIdLen>;
using FleetKey = std::array<uint8_t, kFleetKeyLen>;

struct MintedTerms {
    uint8_t flags = 0;
    uint16_t generation = 0;   // which fleet key signed it
    uint32_t account = 0;      // the account's number in the service's store
    uint32_t serial = 0;       // unique per minted token
    uint32_t expiry_unix = 0;  // seconds since 1970, UTC
    bool operator==(const MintedTerms&) const = default;
};

struct MintedToken {
    MintedId id{};
    Digest secret{};
};

MintedToken mint_token(const FleetKey& key, const MintedTerms& terms);
std::string minted_token_text(const MintedToken& token);
// The id and secret of a token in minted form; nullopt for anything else (a tokens-file token).
// Needs no key: this is what the client does with its token.
std::optional<MintedToken> parse_minted_token(std::string_view text);

// The terms an id claims, before any key is consulted; nullopt when it is not a minted id.
std::optional<MintedTerms> minted_terms(const MintedId& id);
// The tag checked in constant time.
bool minted_tag_valid(const FleetKey& key, const MintedId& id);
Digest minted_secret(const FleetKey& key, const MintedId& id);

}  // namespace corvane::core
