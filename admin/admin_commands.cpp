/*
 * Turns a two-word command and its flag pairs into one change or query on the fleet store or a key
 * file, and returns the text to print. run_command readies libsodium, parses the flags into a map
 * and picks a handler. Handlers find the store and key files through the configuration and return
 * early on an error. They share no state in memory, so what links one command to the next is on
 * disk: rotate adds a generation to the fleet key file, and a later mint uses the newest one
 * there.
 */
#include "admin/admin_commands.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "core/crypto/minted_token.h"
#include "relay/fleet/heartbeat.h"
#include "relay/fleet/revocation_feed.h"
#include "relay/token_keyring.h"
#include "service/fleet_store.h"

namespace corvane::admin {
namespace {

using service::FleetStore;

constexpr int64_t kDaySeconds = 86400;
constexpr uint32_t kDefaultDays = 30;

Error usage(const std::string& why) { return make_error(ErrorCategory::Config, why); }

// "--name value" pairs after the command words.
Result<std::map<std::string, std::string>> flags_of(const std::vector<std::string>& args, size_t from) {
    std::map<std::string, std::string> out;
    // Steps over name and value together. With {"token", "mint", "--account", "a"} and from = 2,
    // the map holds "--account" -> "a". A flag given twice keeps its last value.
    for (size_t i = from; i < args.size(); i += 2) {
        // rfind with position 0 can match only at the start, so this is a prefix test. A name
        // without a value stops here too: if "--days" is the last word, i + 1 equals args.size().
        if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) return usage("expected --flag VALUE at " + args[i]);
        out[args[i]] = args[i + 1];
    }
    return out;
}

// Reads a flag as a decimal number from 0 to max. The flag must be present, since at() throws
// otherwise; callers test count() first. As max is 32 bits wide, the final cast loses nothing.
Result<uint32_t> number(const std::map<std::string, std::string>& f, const std::string& name, uint32_t max) {
    const std::string& t = f.at(name);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character that is not a digit, so the end test is what refuses
    // "12x". An empty value, a minus sign or a number too large for 64 bits sets ec.
    if (ec != std::errc() || end != t.data() + t.size() || v > max) return usage(name + " needs a number up to " + std::to_string(max));
    return uint32_t(v);
}

// Secret files are created with mode 0600 and never replaced.
Result<Unit> write_new_secret(const std::string& path, const std::string& text) {
    // O_EXCL makes the open fail if the path exists, so a key in use cannot be overwritten.
    // Passing the mode here means the file never exists with wider permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(ErrorCategory::Io, "cannot create " + path + " (it may exist already)");
    // A short write counts as a failure, so a truncated key is not reported as created.
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!ok) return make_error(ErrorCategory::Io, "cannot write " + path);
    return Unit{};
}

Result<std::unique_ptr<FleetStore>> store_of(const service::ServiceConfig& c) {
    if (c.fleet.store.empty()) return usage("the service configuration has no \"fleet\" section");
    return FleetStore::open(c.fleet.store);
}

// Loads the keys before opening the store, so a key file that fails to load ends the command
// before a mint is recorded.
Result<std::string> mint(const service::ServiceConfig& c, const std::map<std::string, std::string>& f, int64_t now) {
    if (!f.count("--account")) return usage("token mint needs --account NAME");
    uint32_t days = kDefaultDays;
    if (f.count("--days")) {
        auto d = number(f, "--days", 3650);
        // number() accepts 0, which would give a token that expires at once, so the lower bound is
        // tested here.
        if (!d || d.value() == 0) return usage("--days needs a number from 1 to 3650");
        days = d.value();
    }
    auto keys = relay::FleetKeyring::load(c.fleet.fleet_keys);
    if (!keys) return keys.error();
    const uint16_t gen = keys->newest();
    auto store = store_of(c);
    if (!store) return store.error();
    // With the default of 30 days this is now + 2,592,000 seconds. The product is computed in 64
    // bits.
    const int64_t expires = now + int64_t(days) * kDaySeconds;
    auto rec = store.value()->record_mint(f.at("--account"), gen, expires, now);
    if (!rec) return rec.error();
    // The account id and serial come from the store's record, and generation and expiry are the
    // values that record was given, so token and record agree.
    const core::MintedTerms terms{0, gen, rec->account_id, rec->serial, uint32_t(expires)};
    return core::minted_token_text(core::mint_token(*keys->key(gen), terms)) + "\n";
}

// Reduces each selector to a kind and a number, so the store needs a single revoke call. An
// account name is first looked up as its id.
Result<std::string> revoke(const service::ServiceConfig& c, const std::map<std::string, std::string>& f, int64_t now) {
    auto store = store_of(c);
    if (!store) return store.error();
    fleet::RevokeKind kind;
    uint32_t value = 0;
    // Refuses no selector as well as two at once. A single flag with an unknown name passes this
    // test and ends in the last else.
    if (f.size() != 1) return usage("token revoke needs one of --serial N, --account NAME, --generation G");
    if (f.count("--serial")) {
        auto v = number(f, "--serial", UINT32_MAX);
        if (!v) return v.error();
        kind = fleet::RevokeKind::Serial;
        value = v.value();
    } else if (f.count("--account")) {
        auto id = store.value()->account_id(f.at("--account"));
        if (!id) return id.error();
        kind = fleet::RevokeKind::Account;
        value = id.value();
    } else if (f.count("--generation")) {
        // Generations are 16 bits wide in the key file code and in minted tokens, hence the lower
        // limit than for serials.
        auto v = number(f, "--generation", UINT16_MAX);
        if (!v) return v.error();
        kind = fleet::RevokeKind::Generation;
        value = v.value();
    } else {
        return usage("token revoke needs one of --serial N, --account NAME, --generation G");
    }
    auto seq = store.value()->revoke(kind, value, now);
    if (!seq) return seq.error();
    return "revocation " + std::to_string(seq.value()) + "\n";
}

Result<std::string> rotate(const service::ServiceConfig& c) {
    if (c.fleet.fleet_keys.empty()) return usage("the service configuration names no \"fleet_keys\" file");
    std::string text;
    uint16_t next = 1;
    // A file that cannot be opened is taken as absent, and numbering starts at 1. If it does exist
    // but is unreadable, text stays empty and write_new_secret refuses to replace it.
    if (std::ifstream in(c.fleet.fleet_keys); in) {
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
        // The whole file is parsed before a line is added, so a file that does not parse is left
        // as it was.
        auto keys = relay::FleetKeyring::parse(text);
        if (!keys) return keys.error();
        // Adding 1 to 65535 would wrap to generation 0.
        if (keys->newest() == UINT16_MAX) return usage("no generation left");
        next = uint16_t(keys->newest() + 1);
    }
    core::FleetKey key{};
    // Relies on the sodium_init call that run_command makes before any handler.
    randombytes_buf(key.data(), key.size());
    // One line per generation: the number, a space, the key in hex. If the newest is 3, the new
    // line begins with "4 ".
    const std::string line = std::to_string(next) + " " + fleet::to_hex(key.data(), key.size()) + "\n";
    if (text.empty()) {
        if (auto r = write_new_secret(c.fleet.fleet_keys, line); !r) return r.error();
    } else {
        // Append mode keeps the older generations in the file beside the new one.
        std::ofstream out(c.fleet.fleet_keys, std::ios::app);
        out << line;
        if (!out) return make_error(ErrorCategory::Io, "cannot write " + c.fleet.fleet_keys);
    }
    return "fleet key generation " + std::to_string(next) + "\n";
}

// A key pair: the secret into `path`, the public half into path.pub; the public key printed.
Result<std::string> keypair(const std::string& path) {
    fleet::FeedPublicKey pub{};
    fleet::FeedSecretKey sec{};
    fleet::make_feed_keys(pub, sec);
    // The secret goes first: if its file already exists, the return here leaves the matching .pub
    // file untouched.
    if (auto r = write_new_secret(path, fleet::to_hex(sec.data(), sec.size()) + "\n"); !r) return r.error();
    std::ofstream(path + ".pub") << fleet::to_hex(pub.data(), pub.size()) << "\n";
    return fleet::to_hex(pub.data(), pub.size()) + "\n";
}

Result<std::string> relay_add(const service::ServiceConfig& c, const std::map<std::string, std::string>& f) {
    // All four flags are checked up front because the at() calls below throw on a missing one.
    for (const char* k : {"--id", "--region", "--host", "--public-key"})
        if (!f.count(k)) return usage("relay add needs --id, --region, --host and --public-key");
    std::ifstream in(f.at("--public-key"));
    std::stringstream s;
    s << in.rdbuf();
    fleet::IdentityPublicKey key{};
    std::string hex = s.str();
    // The stream tests false if the file could not be opened. The key's size sets how many digits
    // are wanted: 64 digits for 32 bytes.
    if (!in || !fleet::from_hex(hex, key.data(), key.size()))
        return usage("--public-key " + f.at("--public-key") + " is not a 64-digit hex key");
    auto store = store_of(c);
    if (!store) return store.error();
    // The key is encoded again from its bytes, so the store gets to_hex's form whatever the file's
    // own spelling was.
    if (auto r = store.value()->add_relay({f.at("--id"), f.at("--region"), f.at("--host"), fleet::to_hex(key.data(), key.size())}); !r)
        return r.error();
    return "relay " + f.at("--id") + " registered\n";
}

// Joins the registered relays with their presence rows by id, one tab-separated line per relay.
// Presence rows without a registered relay are not shown.
Result<std::string> relay_list(const service::ServiceConfig& c, int64_t now) {
    auto store = store_of(c);
    if (!store) return store.error();
    auto relays = store.value()->relays();
    auto seen = store.value()->presence();
    if (!relays) return relays.error();
    if (!seen) return seen.error();
    std::string out;
    for (const auto& r : relays.value()) {
        // Stays as it is when no presence row matches the relay.
        std::string state = "never seen";
        for (const auto& p : seen.value()) {
            if (p.relay_id != r.id) continue;
            // Both times are Unix seconds: seen_at 1000 with now 1012 gives "seen 12 s ago". The
            // load is a fraction cut to a whole percent, so 0.5 prints as 50%.
            state = "seen " + std::to_string(now - p.seen_at) + " s ago" + (p.draining ? ", draining" : "") +
                    ", load " + std::to_string(int(p.load * 100)) + "%";
        }
        out += r.id + "\t" + r.region + "\t" + r.host + "\t" + state + "\n";
    }
    return out;
}

}  // namespace

std::string usage_text() {
    return "usage: corvane-admin [--config SERVICE.json] COMMAND\n"
           "  (without --config, $CORVANE_ADMIN_CONFIG names the service's configuration)\n"
           "  token mint --account NAME [--days N]      print a new token (shown once, stored nowhere)\n"
           "  token revoke --serial N | --account NAME | --generation G\n"
           "  relay add --id ID --region R --host HOST:PORT --public-key FILE\n"
           "  relay list\n"
           "  relay keygen --out FILE                   a relay identity key (FILE, FILE.pub)\n"
           "  fleet-key rotate                          add the next fleet-key generation\n"
           "  feed-key init                             make the revocation feed's signing key\n";
}

Result<std::string> run_command(const service::ServiceConfig& c, const std::vector<std::string>& args, int64_t now) {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return make_error(ErrorCategory::Io, "libsodium failed to start");
    if (args.size() < 2) return usage("no command");
    const std::string what = args[0] + " " + args[1];
    // Flags are parsed before the command is recognised, so a malformed flag is reported ahead of
    // an unknown command.
    auto f = flags_of(args, 2);
    if (!f) return f.error();
    if (what == "token mint") return mint(c, f.value(), now);
    if (what == "token revoke") return revoke(c, f.value(), now);
    if (what == "relay add") return relay_add(c, f.value());
    if (what == "relay list") return relay_list(c, now);
    if (what == "relay keygen") {
        if (!f->count("--out")) return usage("relay keygen needs --out FILE");
        return keypair(f->at("--out"));
    }
    if (what == "fleet-key rotate") return rotate(c);
    // Takes its path from the configuration, not from a flag. keypair refuses an existing file, so
    // running this twice does not replace the feed's key.
    if (what == "feed-key init") {
        if (c.fleet.feed_key.empty()) return usage("the service configuration names no \"feed_key\" file");
        return keypair(c.fleet.feed_key);
    }
    return usage("unknown command: " + what);
}

}  // namespace corvane::admin
