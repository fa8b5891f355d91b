/*
 * Reads fleet keys from text and decides whether a minted id is admitted under them. load() adds
 * file access and the path in errors to parse(), which fills a ring keyed by generation.
 * check_minted_id() picks the key from that ring, verifies the tag, leaves date and revocations to
 * minted_terms_admitted(), and then derives the secret.
 */
#include "relay/token_keyring.h"

#include <fstream>
#include <sstream>

namespace corvane::relay {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Error auth(const char* why) { return make_error(ErrorCategory::Auth, why); }

}  // namespace

Result<FleetKeyring> FleetKeyring::parse(std::string_view text) {
    FleetKeyring ring;
    std::istringstream in{std::string(text)};
    std::string line;
    size_t line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        const std::string where = "fleet key line " + std::to_string(line_no);
        std::istringstream fields(line);
        std::string gen_text, hex, extra;
        if (!(fields >> gen_text) || gen_text.front() == '#') continue;
        if (!(fields >> hex) || (fields >> extra))
            return make_error(ErrorCategory::Config, where + ": want GENERATION and a 64-digit hex key");
        unsigned long gen = 0;
        try {
            size_t used = 0;
            gen = std::stoul(gen_text, &used);
            // stoul accepts "12x" and reports 2 characters used, so the length is compared as
            // well. The throw lands in the catch below, which gives each bad generation the same
            // message. Generation 0 is refused because newest() returns it for an empty ring.
            if (used != gen_text.size() || gen == 0 || gen > 65535) throw std::out_of_range("");
        } catch (const std::exception&) {
            return make_error(ErrorCategory::Config, where + ": generation must be 1 to 65535");
        }
        if (hex.size() != 2 * core::kFleetKeyLen) return make_error(ErrorCategory::Config, where + ": key must be 64 hex digits");
        core::FleetKey key{};
        for (size_t i = 0; i < key.size(); ++i) {
            const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) return make_error(ErrorCategory::Config, where + ": key must be 64 hex digits");
            // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
            key[i] = uint8_t(hi << 4 | lo);
        }
        // add() would silently overwrite the earlier key, so duplicates must be caught first.
        if (ring.keys_.count(uint16_t(gen))) return make_error(ErrorCategory::Config, where + ": generation listed twice");
        ring.add(uint16_t(gen), key);
    }
    if (ring.empty()) return make_error(ErrorCategory::Config, "no fleet key found");
    return ring;
}

Result<FleetKeyring> FleetKeyring::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error(ErrorCategory::Config, "cannot read fleet key file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    auto ring = parse(text.str());
    if (!ring) return make_error(ErrorCategory::Config, "fleet key file " + path + ": " + ring.error().message);
    return ring;
}

// The pointer leads into the ring's own map, so it must not outlive the ring; null means the
// generation is unknown.
const core::FleetKey* FleetKeyring::key(uint16_t generation) const {
    auto it = keys_.find(generation);
    return it == keys_.end() ? nullptr : &it->second;
}

Result<Unit> minted_terms_admitted(const core::MintedTerms& terms, const RevokedSet& revoked, int64_t now_unix,
                                   int64_t skew_s) {
    // The last second still counts: with expiry 1000 and a skew of 300, a token is taken at 1300
    // and refused at 1301. The sum is made in 64 bits so that a late expiry cannot wrap.
    if (int64_t(terms.expiry_unix) + skew_s < now_unix) return auth("expired");
    if (revoked.names(terms)) return auth("revoked");
    return Unit{};
}

Result<core::Digest> check_minted_id(const core::MintedId& id, const FleetKeyring& keys, const RevokedSet& revoked,
                                     int64_t now_unix, int64_t skew_s) {
    auto terms = core::minted_terms(id);
    if (!terms) return auth("not a minted id");
    // The generation is read from an id not yet verified, and serves just to choose the key. The
    // tag check comes before date and revocations, so "expired" and "revoked" are said only of ids
    // with a good tag.
    const core::FleetKey* key = keys.key(terms->generation);
    if (!key) return auth("unknown generation");
    if (!core::minted_tag_valid(*key, id)) return auth("bad tag");
    if (auto taken = minted_terms_admitted(*terms, revoked, now_unix, skew_s); !taken) return taken.error();
    return core::minted_secret(*key, id);
}

}  // namespace corvane::relay
