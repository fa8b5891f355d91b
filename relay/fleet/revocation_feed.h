// The revocation feed: an ordered list of revocations (by serial, account or fleet-key
// generation) handed to relays as pages signed with the service's Ed25519 feed key. A relay
// takes a page only when it starts where its copy ends and is no older than the last one, so
// a page lost, replayed or forged leaves its copy as it was.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "relay/token_keyring.h"

namespace corvane::fleet {

enum class RevokeKind : uint8_t { Serial = 1, Account = 2, Generation = 3 };

struct Revocation {
    uint64_t seq = 0;  // 1, 2, 3... in the order the service committed them
    RevokeKind kind = RevokeKind::Serial;
    uint32_t value = 0;
    bool operator==(const Revocation&) const = default;
};

struct FeedPage {
    uint64_t after = 0;     // the last seq the relay had
    int64_t issued_at = 0;  // the service's clock, seconds since 1970
    std::vector<Revocation> entries;  // seqs after+1, after+2, ... with no gap
};

using FeedPublicKey = std::array<uint8_t, 32>;
using FeedSecretKey = std::array<uint8_t, 64>;

// A fresh key pair (libsodium).
void make_feed_keys(FeedPublicKey& pub, FeedSecretKey& sec);

// JSON text: {"after":N,"issued_at":T,"entries":[[seq,"serial",value],...],"sig":"base64url"}.
std::string encode_page(const FeedPage& page, const FeedSecretKey& key);
// The page, once its signature checks out under `key` (Auth) and its JSON is whole (Protocol).
Result<FeedPage> decode_page(std::string_view text, const FeedPublicKey& key);

// What a relay has taken from the feed.
struct FeedCopy {
    uint64_t cursor = 0;     // last seq taken
    int64_t issued_at = 0;   // of the last page taken
    relay::RevokedSet revoked;
};

// The copy with the page's entries added; refused (Protocol) on a gap, an overlap, or a page
// older than the last one taken.
Result<FeedCopy> apply_page(const FeedCopy& copy, const FeedPage& page);

// The copy on disk, written whole to a temporary file and renamed, so a crash leaves either
// the old or the new copy. A missing file is an empty copy.
Result<Unit> save_copy(const FeedCopy& copy, const std::string& path);
Result<FeedCopy> load_copy(const std::string& path);

// Keys as hex text (files of one line).
std::string to_hex(const uint8_t* p, size_t n);
bool from_hex(std::string_view text, uint8_t* out, size_t n);

}  // namespace corvane::fleet
