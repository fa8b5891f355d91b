/*
 * Signs and checks pages of revocations, adds them to a relay's copy and keeps that copy on disk.
 * A page travels as JSON, but its signature covers a binary form that both sides rebuild from the
 * fields, so spacing and key order in the JSON do not matter. A received page goes through
 * decode_page, then apply_page, then save_copy; load_copy supplies the starting point after a
 * restart. apply_page checks order and age only, so it relies on decode_page having checked the
 * signature.
 */
#include "relay/fleet/revocation_feed.h"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/base64url.h"
#include "core/bytes.h"

namespace corvane::fleet {
namespace {

using nlohmann::json;

// Part of every signed message, which keeps a page's signature from matching other data signed
// with the same key. Changing it invalidates all existing pages.
constexpr std::string_view kSignLabel = "corvane-feed-v1";

const char* kind_name(RevokeKind k) {
    switch (k) {
        case RevokeKind::Serial: return "serial";
        case RevokeKind::Account: return "account";
        case RevokeKind::Generation: return "generation";
    }
    // Reached only by a value outside the enum; kind_of refuses this name, so such an entry cannot
    // be read back.
    return "?";
}

bool kind_of(const std::string& name, RevokeKind& k) {
    if (name == "serial") k = RevokeKind::Serial;
    else if (name == "account") k = RevokeKind::Account;
    else if (name == "generation") k = RevokeKind::Generation;
    else return false;
    return true;
}

// What is signed: fixed-width fields, so that no two pages share a signed form.
Bytes signed_bytes(const FeedPage& page) {
    // The label takes 15 bytes, the three header fields 20 and each entry 13, so a page of two
    // entries signs 61 bytes.
    Bytes out(kSignLabel.begin(), kSignLabel.end());
    put_u64(out, page.after);
    put_u64(out, uint64_t(page.issued_at));
    put_u32(out, uint32_t(page.entries.size()));
    for (const auto& e : page.entries) {
        put_u64(out, e.seq);
        // The enum's number is signed while the JSON carries its name, so renumbering RevokeKind
        // breaks signatures even though the text looks the same.
        out.push_back(uint8_t(e.kind));
        put_u32(out, e.value);
    }
    return out;
}

Error bad(const std::string& why) { return make_error(ErrorCategory::Protocol, "revocation page: " + why); }

void add(relay::RevokedSet& set, const Revocation& r) {
    switch (r.kind) {
        case RevokeKind::Serial: set.serials.insert(r.value); break;
        case RevokeKind::Account: set.accounts.insert(r.value); break;
        // The cast loses nothing for decoded pages, because entries_of refuses generations above
        // 65535.
        case RevokeKind::Generation: set.generations.insert(uint16_t(r.value)); break;
    }
}

json entries_json(const std::vector<Revocation>& entries) {
    json out = json::array();
    for (const auto& e : entries) out.push_back(json::array({e.seq, kind_name(e.kind), e.value}));
    return out;
}

// All or nothing: one bad entry refuses the whole list, as skipping it would leave a hole in the
// sequence.
Result<std::vector<Revocation>> entries_of(const json& list) {
    std::vector<Revocation> out;
    if (!list.is_array()) return bad("entries is not a list");
    for (const auto& item : list) {
        Revocation r;
        // The order matters: the size is checked before indexing and the types before get. The
        // value is compared at 64 bits, so 4294967296 is refused instead of being cut to 0.
        if (!item.is_array() || item.size() != 3 || !item[0].is_number_unsigned() || !item[1].is_string() ||
            !item[2].is_number_unsigned() || !kind_of(item[1].get<std::string>(), r.kind) ||
            item[2].get<uint64_t>() > UINT32_MAX) {
            return bad("malformed entry");
        }
        r.seq = item[0].get<uint64_t>();
        r.value = uint32_t(item[2].get<uint64_t>());
        if (r.kind == RevokeKind::Generation && r.value > UINT16_MAX) return bad("generation out of range");
        out.push_back(r);
    }
    return out;
}

}  // namespace

void make_feed_keys(FeedPublicKey& pub, FeedSecretKey& sec) {
    if (sodium_init() < 0) std::abort();  // no randomness: nothing safe to do
    crypto_sign_keypair(pub.data(), sec.data());
}

std::string encode_page(const FeedPage& page, const FeedSecretKey& key) {
    const Bytes msg = signed_bytes(page);
    std::array<uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), key.data());
    json out{{"after", page.after}, {"issued_at", page.issued_at}, {"entries", entries_json(page.entries)},
             {"sig", core::base64url_encode(sig)}};
    return out.dump();
}

Result<FeedPage> decode_page(std::string_view text, const FeedPublicKey& key) {
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("after") || !j["after"].is_number_unsigned() || !j.contains("issued_at") ||
        !j["issued_at"].is_number_integer() || !j.contains("entries") || !j.contains("sig") || !j["sig"].is_string()) {
        return bad("not a page");
    }
    FeedPage page;
    page.after = j["after"].get<uint64_t>();
    page.issued_at = j["issued_at"].get<int64_t>();
    auto entries = entries_of(j["entries"]);
    if (!entries) return entries.error();
    page.entries = std::move(entries.value());
    auto sig = core::base64url_decode(j["sig"].get<std::string>());
    // The signed form needs the parsed entries, so parsing comes before the signature check, and
    // the page is returned only after that check passes.
    const Bytes msg = signed_bytes(page);
    if (!sig || sig->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(sig->data(), msg.data(), msg.size(), key.data()) != 0) {
        return make_error(ErrorCategory::Auth, "revocation page: bad signature");
    }
    return page;
}

// With the cursor at 7, a page after 7 holding 8 and 9 moves it to 9; a page after 5 is a replay
// and one after 9 a gap. A page with no entries only brings issued_at forward.
Result<FeedCopy> apply_page(const FeedCopy& copy, const FeedPage& page) {
    if (page.after != copy.cursor) {
        return bad(page.after < copy.cursor ? "starts before the copy ends (a replay)" : "starts after the copy ends (a gap)");
    }
    // An equal time passes, so two pages issued within the same second can both be taken.
    if (page.issued_at < copy.issued_at) return bad("older than the last page taken");
    // Work happens on a second copy, so an entry refused halfway leaves the caller's copy
    // untouched.
    FeedCopy next = copy;
    for (const auto& e : page.entries) {
        if (e.seq != next.cursor + 1) return bad("entries out of order");
        add(next.revoked, e);
        next.cursor = e.seq;
    }
    next.issued_at = page.issued_at;
    return next;
}

Result<Unit> save_copy(const FeedCopy& copy, const std::string& path) {
    json entries = json::object({{"serials", copy.revoked.serials},
                                 {"accounts", copy.revoked.accounts},
                                 {"generations", copy.revoked.generations}});
    const std::string text = json{{"cursor", copy.cursor}, {"issued_at", copy.issued_at}, {"revoked", entries}}.dump();
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing before the test brings buffered write errors out while the old file is still in
        // place. The inner block then closes the stream before the rename.
        out.flush();
        if (!out) return make_error(ErrorCategory::Io, "cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return make_error(ErrorCategory::Io, "cannot replace " + path);
    return Unit{};
}

Result<FeedCopy> load_copy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return FeedCopy{};
    std::ostringstream text;
    text << in.rdbuf();
    // A file that opens but is empty or cut short is an error, not a fresh start: starting again
    // from cursor 0 would silently forget revocations.
    const json j = json::parse(text.str(), nullptr, false);
    FeedCopy copy;
    try {
        copy.cursor = j.at("cursor").get<uint64_t>();
        copy.issued_at = j.at("issued_at").get<int64_t>();
        const json& r = j.at("revoked");
        copy.revoked.serials = r.at("serials").get<std::set<uint32_t>>();
        copy.revoked.accounts = r.at("accounts").get<std::set<uint32_t>>();
        copy.revoked.generations = r.at("generations").get<std::set<uint16_t>>();
    } catch (const std::exception&) {
        return make_error(ErrorCategory::Config, "revocation copy " + path + " is damaged");
    }
    return copy;
}

// High half of each byte first: 0xa5 becomes "a5".
std::string to_hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

// Trailing spaces and line ends are dropped so that a key file may end in a newline; what remains
// must be exactly 2 * n digits of either case. On a bad digit, out may already be partly written,
// so use it only after true.
bool from_hex(std::string_view text, uint8_t* out, size_t n) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.size() != 2 * n) return false;
    auto v = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; ++i) {
        const int hi = v(text[2 * i]), lo = v(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "4f" gives 4 and 15, which join to 79.
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

}  // namespace corvane::fleet
