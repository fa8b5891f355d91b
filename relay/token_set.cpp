/*
 * Decides which tokens are admitted and hands out their carrier secrets. Copies of a set share one
 * Live, whose rules are an immutable snapshot: readers load it once and keep using it, while
 * setters go through change(), which edits a copy and swaps it in. The mutex guards the memory of
 * minted ids and the watchers, not the reading of rules. A change does not itself tell the
 * watchers; end_refused() has to be called afterwards.
 */
#include "relay/token_set.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/crypto/key_schedule.h"
#include "core/protocol/token_credentials.h"

namespace corvane::relay {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Turns raw bytes into a string so they can be hashed as a map key; zero bytes are kept, as the
// length is explicit.
std::string key_of(const auto& bytes) { return std::string(bytes.begin(), bytes.end()); }

int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

TokenSet::TokenSet() : live_(std::make_shared<Live>()) {
    // Readers dereference the snapshot without a null check, so there must be one from the start.
    live_->rules.store(std::make_shared<const Rules>());
    live_->now_unix = system_now;
}

Result<TokenSet> TokenSet::parse(std::string_view text) {
    TokenSet set;
    Rules rules;
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a line feed: find() then gives npos, substr() above took all that
        // was left, and the empty view ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++line_no;
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // The hello carries the token length in 16 bits; a longer token could never log in.
        if (line.size() > core::kMaxTokenLen)
            return make_error(ErrorCategory::Config,
                              "token on line " + std::to_string(line_no) + " is longer than 65535 bytes");
        set.add(rules, line);
    }
    if (rules.file_secrets_by_id.empty()) return make_error(ErrorCategory::Config, "no tokens found");
    // Published once, after the whole text was accepted; an error on a line leaves no half-filled
    // set behind.
    set.live_->rules.store(std::make_shared<const Rules>(std::move(rules)));
    return set;
}

Result<TokenSet> TokenSet::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error(ErrorCategory::Config, "cannot read tokens file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return make_error(ErrorCategory::Config, "cannot read tokens file " + path);
    auto set = parse(text.str());
    if (!set) return make_error(ErrorCategory::Config, "tokens file " + path + ": " + set.error().message);
    return set;
}

// Fills two indexes: by id for logins, and by secret for still_admits(), which is given no id. A
// token listed twice is stored once.
void TokenSet::add(Rules& rules, std::string_view token) {
    // A minted token listed in the file is taken as it is, fleet key or not.
    const core::CarrierCredentials c = core::carrier_credentials(as_bytes(token));
    rules.file_secrets_by_id.emplace(key_of(c.token_id), c.secret);
    rules.file_secrets.insert(key_of(c.secret));
}

size_t TokenSet::size() const { return live_->rules.load()->file_secrets_by_id.size(); }

bool TokenSet::contains(ByteView token) const {
    // Looked up by the token's public identifier, never by the token itself, and the secret
    // found is compared in constant time.
    const core::CarrierCredentials c = core::carrier_credentials(token);
    // Goes through the full admission, so a minted token also has to pass the date and revocation
    // checks here.
    auto known = secret_for(c.token_id);
    return known && core::mac_equal(*known, c.secret);
}

std::optional<core::Digest> TokenSet::secret_for(const core::TokenId& token_id) const {
    auto r = admit(token_id);
    if (!r) return std::nullopt;
    return r.value();
}

// One snapshot serves the whole call, even if the rules are swapped meanwhile. Tokens from the
// file are answered first, so neither a stale feed nor the revocation list affects them.
Result<core::Digest> TokenSet::admit(const core::TokenId& token_id) const {
    const auto rules = live_->rules.load();
    auto it = rules->file_secrets_by_id.find(key_of(token_id));
    if (it != rules->file_secrets_by_id.end()) return it->second;
    if (rules->keys.empty()) return make_error(ErrorCategory::Auth, "unknown token");
    if (rules->feed_stale) return make_error(ErrorCategory::Auth, "revocation list too old");
    core::MintedId id;
    std::copy(token_id.begin(), token_id.end(), id.begin());
    return admit_minted(id, *rules);
}

Result<core::Digest> TokenSet::admit_minted(const core::MintedId& id, const Rules& rules) const {
    std::optional<core::Digest> known;
    int64_t now;
    {
        // Held for the clock and the lookup only; the cryptographic check below runs without it,
        // so logins do not queue behind one another.
        std::lock_guard lock(live_->m);
        now = live_->now_unix();
        auto it = live_->verified_by_id.find(key_of(id));
        // An entry made under epoch 3 is passed over once the keys are at epoch 4, and the tag is
        // then checked again.
        if (it != live_->verified_by_id.end() && it->second.keys_epoch == rules.keys_epoch) known = it->second.secret;
    }
    if (known) {
        // The tag was good under these keys; its date and the revocations may have changed since.
        auto taken = minted_terms_admitted(*core::minted_terms(id), rules.revoked, now);
        if (!taken) return taken.error();
        return *known;
    }
    auto secret = check_minted_id(id, rules.keys, rules.revoked, now);
    // Refused ids are not remembered, so made-up ones cannot fill the maps.
    if (secret) remember(secret.value(), id, rules.keys_epoch);
    return secret;
}

// When verified_by_id reaches its limit it is emptied, which merely costs new checks.
// minted_by_secret is left alone, because still_admits() would refuse a live session whose secret
// is missing there.
void TokenSet::remember(const core::Digest& secret, const core::MintedId& id, uint64_t keys_epoch) const {
    std::lock_guard lock(live_->m);
    live_->minted_by_secret.try_emplace(key_of(secret), id);
    if (live_->verified_by_id.size() >= kMaxVerified) live_->verified_by_id.clear();
    live_->verified_by_id.insert_or_assign(key_of(id), Verified{secret, keys_epoch});
}

bool TokenSet::still_admits(const core::Digest& secret) const {
    const auto rules = live_->rules.load();
    const std::string key = key_of(secret);
    if (rules->file_secrets.count(key)) return true;
    // A secret cannot be turned back into its id, so the id noted by remember() at login is looked
    // up and checked in full against the current keys and revocations.
    core::MintedId id;
    {
        std::lock_guard lock(live_->m);
        auto it = live_->minted_by_secret.find(key);
        if (it == live_->minted_by_secret.end()) return false;
        id = it->second;
    }
    return check_minted_id(id, rules->keys, rules->revoked, live_->now_unix()).ok();
}

std::shared_ptr<void> TokenSet::watch(ByteView token, std::function<void()> on_refused) const {
    const core::Digest secret = core::carrier_credentials(token).secret;
    uint64_t n;
    {
        std::lock_guard lock(live_->m);
        n = live_->next_watch++;
        live_->watchers.emplace(n, Watcher{secret, std::move(on_refused)});
    }
    // A weak pointer, so that a handle neither keeps the shared state alive nor fails when it
    // outlives it.
    std::weak_ptr<Live> weak = live_;
    // The pointer held is null, so get() says nothing about the handle; its work is the deleter,
    // which runs when the last copy goes. The deleter locks m, so a handle must not be released by
    // code that holds it.
    return std::shared_ptr<void>(nullptr, [weak, n](void*) {
        if (auto live = weak.lock()) {
            std::lock_guard lock(live->m);
            live->watchers.erase(n);
        }
    });
}

size_t TokenSet::end_refused() const {
    // Watchers are copied out and called without the lock: still_admits() takes the same
    // non-recursive mutex, and a callback may drop its handle, which does so too.
    std::vector<Watcher> all;
    {
        std::lock_guard lock(live_->m);
        for (const auto& [n, w] : live_->watchers) all.push_back(w);
    }
    size_t told = 0;
    for (const auto& w : all) {
        if (still_admits(w.secret)) continue;
        w.on_refused();
        ++told;
    }
    return told;
}

void TokenSet::change(const std::function<void(Rules&)>& edit) {
    // Held from load to store, so two changes at once cannot lose one of the edits. `edit` runs
    // under this lock and must not call back into the set.
    std::lock_guard lock(live_->m);
    Rules next = *live_->rules.load();
    edit(next);
    // Read now, because `next` is moved from on the following line.
    const uint64_t next_epoch = next.keys_epoch;
    live_->rules.store(std::make_shared<const Rules>(std::move(next)));
    // Minted tokens past their date are refused anyway; forget them.
    const int64_t now = live_->now_unix();
    const auto past_date = [now](const core::MintedId& id) {
        auto terms = core::minted_terms(id);
        // The same bound as in minted_terms_admitted() with its default skew, so an id that could
        // still be admitted by date is not forgotten.
        return !terms || int64_t(terms->expiry_unix) + kExpirySkewSeconds < now;
    };
    std::erase_if(live_->minted_by_secret, [&](const auto& entry) { return past_date(entry.second); });
    std::erase_if(live_->verified_by_id, [&](const auto& entry) {
        core::MintedId id;
        std::copy(entry.first.begin(), entry.first.end(), id.begin());
        return entry.second.keys_epoch != next_epoch || past_date(id);
    });
}

// Keys are replaced along with the file tokens, so `fresh` needs its fleet keys set beforehand, or
// this set ends up with none. The epoch is counted up from this set's own value, which outdates
// the ids verified so far.
void TokenSet::adopt_files(const TokenSet& fresh) {
    const auto theirs = fresh.live_->rules.load();
    change([&theirs](Rules& r) {
        r.file_secrets_by_id = theirs->file_secrets_by_id;
        r.file_secrets = theirs->file_secrets;
        r.keys = theirs->keys;
        ++r.keys_epoch;
    });
}

void TokenSet::set_fleet_keys(FleetKeyring keys) {
    change([&keys](Rules& r) {
        r.keys = std::move(keys);
        ++r.keys_epoch;
    });
}

// Replaces the list instead of adding to it, so the caller passes the complete one. The epoch
// stays, since remembered ids are checked against the revocations on each use anyway.
void TokenSet::set_revoked(RevokedSet revoked) {
    change([&revoked](Rules& r) { r.revoked = std::move(revoked); });
}

void TokenSet::set_feed_stale(bool stale) {
    // The reporter may call this after every heartbeat; an unchanged value returns before the
    // rules are copied and the maps swept.
    if (live_->rules.load()->feed_stale == stale) return;
    change([stale](Rules& r) { r.feed_stale = stale; });
}

// admit_minted() and change() call the clock with m held, so it must not call back into the set.
void TokenSet::set_clock(std::function<int64_t()> now_unix) {
    std::lock_guard lock(live_->m);
    live_->now_unix = std::move(now_unix);
}

}  // namespace corvane::relay
