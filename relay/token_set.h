// The access tokens this relay accepts: those of a tokens file, and minted tokens checked
// against the fleet keys and the revocations heard. A TokenSet is a handle: copies share one
// set of rules, and a change (a reloaded file, a revocation) is seen by all of them at once.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/bytes.h"
#include "core/protocol/hello.h"
#include "core/result.h"
#include "relay/token_keyring.h"

namespace corvane::relay {

class TokenSet {
public:
    // No tokens-file token; minted tokens once fleet keys are set.
    TokenSet();
    // One token per line; blank lines, '#' comments and surrounding whitespace
    // (a trailing CR included) are ignored. No token at all is an error.
    static Result<TokenSet> parse(std::string_view text);
    static Result<TokenSet> load(const std::string& path);

    // QUIC login: the token itself, in either form.
    bool contains(ByteView token) const;
    // The carrier secret of the token a hello names by its public identifier.
    std::optional<core::Digest> secret_for(const core::TokenId& token_id) const;
    // The same, with why a token is refused (Auth).
    Result<core::Digest> admit(const core::TokenId& token_id) const;
    // Tokens-file tokens.
    size_t size() const;

    // Changes seen by every copy; a hello being checked finishes under the rules it began with.
    // The tokens-file tokens and fleet keys of `fresh` (a reread); revocations are kept.
    void adopt_files(const TokenSet& fresh);
    void set_fleet_keys(FleetKeyring keys);
    void set_revoked(RevokedSet revoked);
    // Closed: minted tokens are refused ("revocation list too old") until it is cleared; for a
    // relay told to fail closed when it has not heard the revocation feed for too long.
    void set_feed_stale(bool stale);
    // Seconds since 1970 (tests set a clock of their own).
    void set_clock(std::function<int64_t()> now_unix);
    // Whether a carrier secret admitted earlier would be admitted now; false when no token
    // of the current rules has it (a token taken out of the tokens file).
    bool still_admits(const core::Digest& secret) const;

    // Calls `on_refused` (from end_refused()'s thread) once the token is no longer admitted,
    // for as long as the returned handle is kept.
    std::shared_ptr<void> watch(ByteView token, std::function<void()> on_refused) const;
    // Tells every watcher whose token the current rules refuse; how many were told.
    size_t end_refused() const;

private:
    struct Watcher {
        core::Digest secret;
        std::function<void()> on_refused;
    };
    struct Rules {
        std::unordered_map<std::string, core::Digest> file_secrets_by_id;
        std::unordered_set<std::string> file_secrets;
        FleetKeyring keys;
        RevokedSet revoked;
        bool feed_stale = false;
        uint64_t keys_epoch = 0;  // changes whenever the fleet keys may have
    };
    // A minted id whose tag was found good, and the secret derived for it, under the fleet keys
    // of one epoch: a hello of a token seen before costs a lookup, not two HMACs.
    struct Verified {
        core::Digest secret;
        uint64_t keys_epoch = 0;
    };
    // Past this many, the verified ids are forgotten and checked afresh.
    static constexpr size_t kMaxVerified = 100'000;
    struct Live {
        std::atomic<std::shared_ptr<const Rules>> rules;
        std::function<int64_t()> now_unix;
        std::mutex m;  // changes, and the ids of minted tokens seen
        std::unordered_map<std::string, core::MintedId> minted_by_secret;
        std::unordered_map<std::string, Verified> verified_by_id;
        uint64_t next_watch = 0;
        std::unordered_map<uint64_t, Watcher> watchers;
    };
    void add(Rules& rules, std::string_view token);
    void change(const std::function<void(Rules&)>& edit);
    Result<core::Digest> admit_minted(const core::MintedId& id, const Rules& rules) const;
    void remember(const core::Digest& secret, const core::MintedId& id, uint64_t keys_epoch) const;

    std::shared_ptr<Live> live_;
};

}  // namespace corvane::relay
