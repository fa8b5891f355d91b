#include "relay/options.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

namespace corvane::relay {

std::string usage_text() {
    return "usage: corvane-relay --tokens-file PATH | --fleet-key-file PATH [--listen ADDR:PORT] [--cert PEM --key PEM]\n"
           "                     [--allow-private-targets] [--log-streams] [budget flags] [--help] [--version]\n"
           "       corvane-relay --new-token [--tokens-file PATH]\n"
           "  --listen ADDR:PORT       address to accept carriers on (default 0.0.0.0:8443;\n"
           "                           IPv6 as [::]:8443)\n"
           "  --tokens-file PATH       accepted access tokens, one per line ('#' starts a comment)\n"
           "  --fleet-key-file PATH    fleet keys that minted tokens are checked with, one\n"
           "                           'GENERATION HEX64' per line; either or both of the two files\n"
           "                           are reread on SIGHUP, and sessions of tokens no longer\n"
           "                           accepted are ended\n"
           "fleet (heartbeats to the service and its revocation feed; --service needs the others):\n"
           "  --service http://ADDR:PORT      the service's address, or https://HOST:PORT for TLS\n"
           "  --service-ca-file PATH          with https: a CA certificate (PEM) trusted beside\n"
           "                                  the system's store\n"
           "  --relay-id ID --region REGION   as registered with corvane-admin relay add\n"
           "  --public-host HOST:PORT         where clients reach this relay (default --listen)\n"
           "  --identity-key-file PATH        this relay's Ed25519 key (corvane-admin relay keygen)\n"
           "  --feed-key-file PATH            the revocation feed's public key\n"
           "  --feed-copy-file PATH           the revocation list kept between runs\n"
           "  --heartbeat-interval SECONDS    (default 5)\n"
           "  --metrics-listen ADDR:PORT      Prometheus metrics at /metrics (keep it on loopback)\n"
           "  --stale-feed open|closed        when the revocation list is older than\n"
           "  --stale-feed-after SECONDS      this (default 600): keep admitting minted tokens\n"
           "                                  (open, the default) or refuse them until it is heard\n"
           "  --cert PEM, --key PEM    certificate chain and key for the QUIC side, served on the\n"
           "                           UDP port of --listen (without them only TCP carriers are served)\n"
           "  --quic-max-connections N QUIC connections at once, logged in or not (default 4096)\n"
           "  --no-fec                 send no parity beside QUIC packets, even to clients that\n"
           "                           offer it (they then repair losses by resending alone)\n"
           "  --allow-private-targets  let clients reach loopback, private and link-local addresses\n"
           "  --log-streams            log one line per finished stream (carrier counts, byte counts)\n"
           "  --accept-previous-hello  also admit carriers of older clients (hello CRW3: frames\n"
           "                           encrypted but not authenticated); off by default, for a\n"
           "                           transition only\n"
           "  --new-token              print a fresh random access token; with --tokens-file also\n"
           "                           append it there (a new file is created with mode 0600)\n"
           "  --help                   show this text\n"
           "  --version                print the version\n"
           "budgets (a client past one is refused; refusals are logged at most once per 10 s):\n"
           "  --max-streams-per-session N     streams one session may have open (default 4096)\n"
           "  --max-sessions-per-token N      sessions one token may have at once (default 64)\n"
           "  --max-carriers-per-session N    carriers one session may have at once (default 64)\n"
           "  --stream-buffer-mib N           out-of-order data held per stream (default 64)\n"
           "  --session-buffer-mib N          data buffered per session (default 128)\n"
           "  --token-buffer-mib N            data buffered per token, all sessions (default 256)\n"
           "  --relay-buffer-mib N            data buffered by the whole relay (default 1024)\n"
           "  --max-descriptors N             descriptors for carriers and targets (default: the\n"
           "                                  open-files limit less 10 %, at least 64 less)\n"
           "  --max-descriptors-per-token N   of those, carriers and target connections of one token\n"
           "                                  (default: half the ceiling)\n"
           "  --max-handshakes N              carriers in their hello and QUIC clients not logged in, at once (default 1024)\n"
           "  --max-handshakes-per-address N  of those, from one address (default 64)\n"
           "  --max-failed-handshakes-per-minute N\n"
           "                                  failed handshakes one address may have per minute before\n"
           "                                  its new connections are refused (default 240)\n"
           "  --hello-timeout SECONDS         a connection sends its whole hello within (default 10)\n"
           "  --frame-timeout SECONDS         a half-sent frame is completed within (default 30)\n"
           "  --silence-timeout SECONDS       a carrier that sends no frame for this long is closed\n"
           "                                  (default 45)\n"
           "  --session-grace SECONDS         a session outlives its last carrier by (default 30)\n";

}

namespace {

struct CountFlag {
    std::string_view name;
    size_t RelayLimits::*field;
    size_t unit;  // 1, or bytes per MiB
};

constexpr CountFlag kCountFlags[] = {
    {"--max-streams-per-session", &RelayLimits::max_streams_per_session, 1},
    {"--max-sessions-per-token", &RelayLimits::max_sessions_per_token, 1},
    {"--max-carriers-per-session", &RelayLimits::max_carriers_per_session, 1},
    {"--stream-buffer-mib", &RelayLimits::max_pending_bytes, 1u << 20},
    {"--session-buffer-mib", &RelayLimits::max_session_buffer, 1u << 20},
    {"--token-buffer-mib", &RelayLimits::max_token_buffer, 1u << 20},
    {"--relay-buffer-mib", &RelayLimits::max_relay_buffer, 1u << 20},
    {"--max-descriptors", &RelayLimits::max_descriptors, 1},
    {"--max-descriptors-per-token", &RelayLimits::max_token_descriptors, 1},
    {"--max-handshakes", &RelayLimits::max_handshakes, 1},
    {"--max-handshakes-per-address", &RelayLimits::max_handshakes_per_address, 1},
    {"--max-failed-handshakes-per-minute", &RelayLimits::max_failed_handshakes_per_minute, 1},
};

struct PathFlag {
    std::string_view name;
    std::string RelayOptions::*field;
};

constexpr PathFlag kPathFlags[] = {
    {"--service", &RelayOptions::service_url},
    {"--service-ca-file", &RelayOptions::service_ca_file},
    {"--relay-id", &RelayOptions::relay_id},
    {"--region", &RelayOptions::region},
    {"--public-host", &RelayOptions::public_host},
    {"--identity-key-file", &RelayOptions::identity_key_file},
    {"--feed-key-file", &RelayOptions::feed_key_file},
    {"--feed-copy-file", &RelayOptions::feed_copy_file},
    {"--metrics-listen", &RelayOptions::metrics_listen},
};

struct TimeFlag {
    std::string_view name;
    std::chrono::milliseconds RelayLimits::*field;
};

constexpr TimeFlag kTimeFlags[] = {
    {"--hello-timeout", &RelayLimits::handshake_timeout},
    {"--frame-timeout", &RelayLimits::frame_timeout},
    {"--silence-timeout", &RelayLimits::carrier_silence},
    {"--session-grace", &RelayLimits::session_grace},
};

// A whole number from 1 to 2^32 - 1.
std::optional<size_t> parse_count(std::string_view text) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v == 0 || v > 0xFFFFFFFFu)
        return std::nullopt;
    return size_t(v);
}

// Seconds, with up to three decimals, from 0.001 to one day.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (whole.empty() || frac.size() > 3 || (dot != std::string_view::npos && frac.empty())) return std::nullopt;
    uint64_t s = 0, f = 0;
    auto [e1, c1] = std::from_chars(whole.data(), whole.data() + whole.size(), s);
    if (c1 != std::errc{} || e1 != whole.data() + whole.size() || s > 86'400) return std::nullopt;
    if (!frac.empty()) {
        auto [e2, c2] = std::from_chars(frac.data(), frac.data() + frac.size(), f);
        if (c2 != std::errc{} || e2 != frac.data() + frac.size()) return std::nullopt;
        for (size_t i = frac.size(); i < 3; ++i) f *= 10;
    }
    uint64_t ms = s * 1000 + f;
    if (ms == 0 || ms > 86'400'000) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    bool have_tokens = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string_view name = arg;
        std::string value;
        bool inline_value = false;
        if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
            inline_value = true;
        }
        auto take_value = [&]() -> bool {
            if (inline_value) return true;
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };
        auto flag_only = [&]() -> Result<Unit> {
            if (inline_value)
                return make_error(ErrorCategory::Config, std::string(name) + " takes no value");
            return Unit{};
        };

        if (name == "--help" || name == "-h") {
            cl.help = true;
        } else if (name == "--version" || name == "-V") {
            if (auto r = flag_only(); !r) return r.error();
            cl.version = true;
        } else if (name == "--new-token") {
            if (auto r = flag_only(); !r) return r.error();
            cl.new_token = true;
        } else if (name == "--listen") {
            if (!take_value()) return make_error(ErrorCategory::Config, "--listen needs ADDR:PORT");
            auto ep = parse_listen_address(value);
            if (!ep) return ep.error();
            cl.options.listen = value;
        } else if (name == "--tokens-file") {
            if (!take_value() || value.empty())
                return make_error(ErrorCategory::Config, "--tokens-file needs a path");
            cl.options.tokens_file = value;
            have_tokens = true;
        } else if (name == "--fleet-key-file") {
            if (!take_value() || value.empty())
                return make_error(ErrorCategory::Config, "--fleet-key-file needs a path");
            cl.options.fleet_key_file = value;
            have_tokens = true;
        } else if (auto pf = std::find_if(std::begin(kPathFlags), std::end(kPathFlags),
                                          [&](const PathFlag& f) { return f.name == name; });
                   pf != std::end(kPathFlags)) {
            if (!take_value() || value.empty()) return make_error(ErrorCategory::Config, std::string(name) + " needs a value");
            cl.options.*(pf->field) = value;
        } else if (name == "--stale-feed") {
            if (!take_value() || (value != "open" && value != "closed"))
                return make_error(ErrorCategory::Config, "--stale-feed needs open or closed");
            cl.options.stale_feed_closed = value == "closed";
        } else if (name == "--stale-feed-after") {
            auto t = take_value() ? parse_seconds(value) : std::nullopt;
            if (!t) return make_error(ErrorCategory::Config, "--stale-feed-after needs seconds");
            cl.options.stale_feed_seconds = double(t->count()) / 1000;
        } else if (name == "--heartbeat-interval") {
            auto t = take_value() ? parse_seconds(value) : std::nullopt;
            if (!t) return make_error(ErrorCategory::Config, "--heartbeat-interval needs seconds");
            cl.options.heartbeat_seconds = double(t->count()) / 1000;
        } else if (name == "--cert" || name == "--key") {
            if (!take_value() || value.empty())
                return make_error(ErrorCategory::Config, std::string(name) + " needs a path");
            (name == "--cert" ? cl.options.cert_file : cl.options.key_file) = value;
        } else if (name == "--quic-max-connections") {
            size_t n = 0;
            bool ok = take_value() && std::from_chars(value.data(), value.data() + value.size(), n).ptr ==
                                          value.data() + value.size();
            if (!ok || n == 0) return make_error(ErrorCategory::Config, "--quic-max-connections needs a number above 0");
            cl.options.quic_max_connections = n;
        } else if (name == "--allow-private-targets") {
            if (auto r = flag_only(); !r) return r.error();
            cl.options.allow_private_targets = true;
        } else if (name == "--accept-previous-hello") {
            if (auto r = flag_only(); !r) return r.error();
            cl.options.accept_previous_hello = true;
        } else if (name == "--no-fec") {
            if (auto r = flag_only(); !r) return r.error();
            cl.options.quic_fec = false;
        } else if (name == "--log-streams") {
            if (auto r = flag_only(); !r) return r.error();
            cl.options.log_streams = true;
        } else if (auto cf = std::find_if(std::begin(kCountFlags), std::end(kCountFlags),
                                          [&](const CountFlag& f) { return f.name == name; });
                   cf != std::end(kCountFlags)) {
            auto n = take_value() ? parse_count(value) : std::nullopt;
            if (!n || *n > SIZE_MAX / cf->unit)
                return make_error(ErrorCategory::Config, std::string(name) + " needs a whole number from 1 to 4294967295");
            cl.options.limits.*(cf->field) = *n * cf->unit;
        } else if (auto tf = std::find_if(std::begin(kTimeFlags), std::end(kTimeFlags),
                                          [&](const TimeFlag& f) { return f.name == name; });
                   tf != std::end(kTimeFlags)) {
            auto t = take_value() ? parse_seconds(value) : std::nullopt;
            if (!t)
                return make_error(ErrorCategory::Config,
                                  std::string(name) + " needs seconds from 0.001 to 86400 (up to three decimals)");
            cl.options.limits.*(tf->field) = *t;
        } else {
            return make_error(ErrorCategory::Config, "unknown argument: " + std::string(arg));
        }
    }
    if (!cl.help && !cl.version && !cl.new_token && !have_tokens) return make_error(ErrorCategory::Config, "--tokens-file is required (or --fleet-key-file)");
    const auto& o = cl.options;
    if (!o.service_url.empty() &&
        (o.relay_id.empty() || o.region.empty() || o.identity_key_file.empty() || o.feed_key_file.empty()))
        return make_error(ErrorCategory::Config,
                          "--service needs --relay-id, --region, --identity-key-file and --feed-key-file");
    if (!o.service_ca_file.empty() && !o.service_url.starts_with("https://"))
        return make_error(ErrorCategory::Config, "--service-ca-file goes with an https:// --service");
    if (cl.options.cert_file.empty() != cl.options.key_file.empty())
        return make_error(ErrorCategory::Config, "--cert and --key go together");
    return cl;
}

namespace {

// A PEM file is small; anything much larger is not one.
constexpr std::streamsize kMaxPemBytes = 1 << 20;

Result<Unit> check_pem_file(const std::string& path, const std::string& what, std::string_view marker,
                            std::string_view expected) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error(ErrorCategory::Config, what + " " + path + ": cannot read it: " + std::strerror(errno));
    std::string text(kMaxPemBytes, '\0');
    in.read(text.data(), kMaxPemBytes);
    text.resize(size_t(in.gcount()));
    if (in.bad()) return make_error(ErrorCategory::Config, what + " " + path + ": cannot read it");
    if (text.empty()) return make_error(ErrorCategory::Config, what + " " + path + ": the file is empty");
    if (text.find(marker) == std::string::npos)
        return make_error(ErrorCategory::Config,
                          what + " " + path + ": no PEM block in it (expected a line " + std::string(expected) + ")");
    return Unit{};
}

}  // namespace

Result<Unit> check_tls_files(const RelayOptions& options) {
    if (auto r = check_pem_file(options.cert_file, "certificate file", "-----BEGIN CERTIFICATE-----",
                                "-----BEGIN CERTIFICATE-----");
        !r)
        return r;
    return check_pem_file(options.key_file, "key file", "PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----");
}

Result<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text) {
    auto bad = [&](std::string why) {
        return make_error(ErrorCategory::Config, "bad listen address '" + std::string(text) + "': " + why);
    };
    std::string_view host, port_text;
    if (text.starts_with("[")) {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return bad("expected [IPV6]:PORT");
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return bad("expected ADDR:PORT");
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return bad("IPv6 addresses go in brackets");
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        return bad("port must be a number from 0 to 65535");
    asio::error_code aec;
    auto addr = asio::ip::make_address(std::string(host), aec);
    if (aec) return bad("not an IP address");
    if (text.starts_with("[") != addr.is_v6()) return bad("IPv6 addresses go in brackets");
    return asio::ip::tcp::endpoint(addr, uint16_t(port));
}

}  // namespace corvane::relay
