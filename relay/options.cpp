#include "relay/options.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

namespace corvane::relay {

std::string usage_text() {
    return "usage: corvane-relay --tokens-file PATH [--listen ADDR:PORT] [--cert PEM --key PEM]\n"
           "                     [--allow-private-targets] [--log-streams] [--help] [--version]\n"
           "       corvane-relay --new-token [--tokens-file PATH]\n"
           "  --listen ADDR:PORT       address to accept carriers on (default 0.0.0.0:8443;\n"
           "                           IPv6 as [::]:8443)\n"
           "  --tokens-file PATH       accepted access tokens, one per line ('#' starts a comment)\n"
           "  --cert PEM, --key PEM    certificate chain and key for the QUIC side, served on the\n"
           "                           UDP port of --listen (without them only TCP carriers are served)\n"
           "  --quic-max-connections N QUIC connections at once, logged in or not (default 4096)\n"
           "  --allow-private-targets  let clients reach loopback, private and link-local addresses\n"
           "  --log-streams            log one line per finished stream (carrier counts, byte counts)\n"
           "  --new-token              print a fresh random access token; with --tokens-file also\n"
           "                           append it there (a new file is created with mode 0600)\n"
           "  --help                   show this text\n"
           "  --version                print the version\n";
}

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
        } else if (name == "--log-streams") {
            if (auto r = flag_only(); !r) return r.error();
            cl.options.log_streams = true;
        } else {
            return make_error(ErrorCategory::Config, "unknown argument: " + std::string(arg));
        }
    }
    if (!cl.help && !cl.version && !cl.new_token && !have_tokens) return make_error(ErrorCategory::Config, "--tokens-file is required");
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
