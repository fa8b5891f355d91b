/*
 * Turns the command line into a checked Options or a Config error that says what was wrong.
 * parse_options reads the command first, then scans the options, keeping the profile name and link
 * overrides aside. After the scan it checks names and addresses, and only then builds the link
 * from the profile and lays the overrides on top, so the order of options does not matter. The
 * small parsers and checks above it each judge one value and put the option's name in their
 * errors.
 */
#include "linkem/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>

namespace corvane::linkem {

namespace {

Error config_error(std::string msg) { return make_error(ErrorCategory::Config, std::move(msg)); }

// Both limits are inclusive. from_chars ignores the locale and takes no leading space or plus
// sign, and empty text fails.
Result<double> parse_number(const std::string& opt, const std::string& text, double min, double max) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Comparing end with the end of the text rejects trailing characters, as in "10ms". from_chars
    // accepts "inf" and "nan", so isfinite has to turn them away; a NaN would also slip through
    // the range test below, where both comparisons are false.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        return config_error(opt + ": '" + text + "' is not a number");
    if (v < min || v > max)
        return config_error(opt + ": " + text + " is out of range [" + std::to_string(min) + ", " +
                            std::to_string(max) + "]");
    return v;
}

// "0.01" is a probability, "1%" a percentage.
Result<double> parse_loss(const std::string& text) {
    // "2%" is cut to "2", parsed, and returned as 0.02. A lone "%" leaves empty text, which
    // parse_number refuses.
    if (!text.empty() && text.back() == '%') {
        auto v = parse_number("--loss", text.substr(0, text.size() - 1), 0, 100);
        if (!v) return v.error();
        // parse_number allows 100 itself, so the excluded upper end needs its own test.
        if (*v >= 100) return config_error("--loss: must be below 100%");
        return *v / 100.0;
    }
    // The wide upper limit is deliberate: "2" gets past parse_number and reaches the message
    // below, which explains how to write 2%, instead of a bare range error.
    auto v = parse_number("--loss", text, 0, 1e9);
    if (!v) return v.error();
    if (*v >= 1) return config_error("--loss: '" + text + "' is not a probability below 1 (write 0.02 or 2%)");
    return *v;
}

// Decimal only: "0x10" stops at the x and is refused. A minus sign or a value above 64 bits makes
// from_chars report an error rather than wrap.
Result<uint64_t> parse_seed(const std::string& text) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return config_error("--seed: '" + text + "' is not an unsigned integer");
    return v;
}

// Used as a file name under /var/run/netns and as an ip(8) argument.
Result<Unit> check_ns_name(const std::string& opt, const std::string& name) {
    // A leading '-' would let ip read the name as an option, and barring a leading '.' rules out
    // "." and ".." as path parts.
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-')
        return config_error(opt + ": '" + name + "' is not a usable namespace name");
    for (char c : name) {
        // Explicit ASCII ranges keep the result independent of the locale. '/' is not among them,
        // so the name stays a single path component.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return config_error(opt + ": '" + name + "' may only hold letters, digits, '_', '-', '.'");
    }
    return Unit{};
}

Result<Unit> check_ipv4(const std::string& opt, const std::string& addr) {
    in_addr a{};
    // The parsed address is discarded, since configure_tun needs the text and appends "/32" to it.
    // inet_pton takes only a plain dotted quad, so an address that already has a prefix length is
    // refused here.
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return config_error(opt + ": '" + addr + "' is not an IPv4 address");
    return Unit{};
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args) {
    Options o;
    if (args.empty()) return config_error("no command given (up, down, profiles)");

    size_t i = 0;
    const std::string& cmd = args[0];
    if (cmd == "up") o.command = Command::Up;
    else if (cmd == "down") o.command = Command::Down;
    else if (cmd == "profiles") o.command = Command::Profiles;
    else if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        // Returns at once, so whatever follows the help command is not examined.
        o.command = Command::Help;
        return o;
    } else if (cmd == "--version") {
        o.command = Command::Version;
        return o;
    } else return config_error("unknown command '" + cmd + "' (up, down, profiles, --help, --version)");
    ++i;

    std::optional<std::string> profile_name;
    // An optional tells "not given" apart from zero, so "--loss 0" can switch off the loss of a
    // profile.
    struct Override {
        std::optional<double> rtt, loss, down, up, jitter, queue;
    } ov;

    for (; i < args.size(); ++i) {
        std::string opt = args[i], value;
        bool inline_value = false;
        // Splits at the first '=' only: "--rtt-ms=50" gives "--rtt-ms" and "50", while "--dev=a=b"
        // keeps "a=b" as the value. Arguments without the leading "--" are left whole.
        if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            inline_value = true;
        }
        if (opt == "--help" || opt == "-h") {
            o.command = Command::Help;
            return o;
        }
        if (opt == "--reorder") {
            if (inline_value) return config_error("--reorder takes no value");
            o.reorder = true;
            continue;
        }
        // Each name here needs a matching branch in the chain below; a name without one would have
        // its value accepted and dropped.
        static const char* with_value[] = {"--profile", "--rtt-ms", "--loss", "--down-mbit", "--up-mbit",
                                           "--jitter-ms", "--queue-ms", "--seed", "--cabin", "--ground",
                                           "--cabin-addr", "--ground-addr", "--dev"};
        bool known = false;
        for (const char* w : with_value) known = known || opt == w;
        if (!known) return config_error("unknown option '" + args[i] + "'");
        if (!inline_value) {
            // The next argument is taken as the value whatever it looks like, so "--seed --loss"
            // fails in parse_seed. The ++i keeps the loop from reading the value as an option.
            if (i + 1 >= args.size()) return config_error(opt + " needs a value");
            value = args[++i];
        }

        // Captures by reference, so it sees the current opt and value. The rate options start at
        // 0.001 and not 0, because LinkModel replaces a rate that is not positive with 1e12 bits
        // per second.
        auto number = [&](double min, double max) { return parse_number(opt, value, min, max); };
        // Starts out as a success so that the text options, which never assign it, pass the check
        // after the chain. When an option is repeated, the last value wins.
        Result<double> num = 0.0;
        if (opt == "--profile") profile_name = value;
        else if (opt == "--rtt-ms") { if ((num = number(0, 60000))) ov.rtt = *num; }
        else if (opt == "--loss") { if ((num = parse_loss(value))) ov.loss = *num; }
        else if (opt == "--down-mbit") { if ((num = number(0.001, 100000))) ov.down = *num; }
        else if (opt == "--up-mbit") { if ((num = number(0.001, 100000))) ov.up = *num; }
        else if (opt == "--jitter-ms") { if ((num = number(0, 10000))) ov.jitter = *num; }
        else if (opt == "--queue-ms") { if ((num = number(0.1, 60000))) ov.queue = *num; }
        else if (opt == "--seed") {
            auto s = parse_seed(value);
            if (!s) return s.error();
            o.seed = *s;
        } else if (opt == "--cabin") o.cabin_ns = value;
        else if (opt == "--ground") o.ground_ns = value;
        else if (opt == "--cabin-addr") o.cabin_addr = value;
        else if (opt == "--ground-addr") o.ground_addr = value;
        else if (opt == "--dev") o.device = value;
        if (!num) return num.error();
    }

    for (auto [opt, name] : {std::pair{"--cabin", &o.cabin_ns}, std::pair{"--ground", &o.ground_ns}})
        if (auto r = check_ns_name(opt, *name); !r) return r.error();
    // Both TUN devices share one name, which works only in separate namespaces.
    if (o.cabin_ns == o.ground_ns) return config_error("--cabin and --ground must name different namespaces");

    // The remaining checks matter only to up. Numeric options were already checked in the loop for
    // the other commands too, but a profile name given to them is not looked up.
    if (o.command != Command::Up) return o;

    for (auto [opt, addr] : {std::pair{"--cabin-addr", &o.cabin_addr}, std::pair{"--ground-addr", &o.ground_addr}})
        if (auto r = check_ipv4(opt, *addr); !r) return r.error();
    if (o.cabin_addr == o.ground_addr) return config_error("--cabin-addr and --ground-addr must differ");
    // 15 characters is IFNAMSIZ - 1; open_tun_in would silently cut a longer name, and
    // configure_tun would then ask ip for a device that does not exist.
    if (o.device.empty() || o.device.size() > 15 || o.device.find('/') != std::string::npos)
        return config_error("--dev: '" + o.device + "' is not a usable interface name (1-15 characters)");

    if (profile_name) {
        auto p = find_profile(*profile_name);
        if (!p) return p.error();
        o.link = *p;
    } else {
        // Only the name is set here, so fields without an override keep the defaults of Profile.
        // The two rates are the only values that must be given.
        o.link = Profile{"custom"};
        if (!ov.down || !ov.up) return config_error("without --profile, give at least --down-mbit and --up-mbit");
    }
    // Tests whether each option was given, not its value, so "--loss 0" counts as a change.
    bool changed = ov.rtt || ov.loss || ov.down || ov.up || ov.jitter || ov.queue;
    if (ov.rtt) o.link.rtt_ms = *ov.rtt;
    if (ov.loss) o.link.loss = *ov.loss;
    if (ov.down) o.link.down_mbit = *ov.down;
    if (ov.up) o.link.up_mbit = *ov.up;
    if (ov.jitter) o.link.jitter_ms = *ov.jitter;
    if (ov.queue) o.link.queue_ms = *ov.queue;
    // Marks the name that cmd_up prints, for example "geo+overrides". "custom" stays as it is,
    // having no profile to differ from.
    if (profile_name && changed) o.link.name += "+overrides";
    return o;
}

std::string help_text() {
    // The raw string is printed exactly as written, line breaks included. Its profile table and
    // default values are typed by hand rather than taken from builtin_profiles() or Options, so a
    // change there has to be repeated here.
    return R"(linkem - userspace packet-level link emulator between two network namespaces

Usage:
  linkem up [--profile NAME] [overrides] [namespace options]
  linkem down [--cabin NAME] [--ground NAME]
  linkem profiles
  linkem --help
  linkem --version

up      Creates (or joins) the namespaces, attaches a TUN device in each and
        forwards IP packets between them through the emulated link until
        SIGINT/SIGTERM. Prints "linkem: ready" once forwarding, and per-direction
        counters on exit. Needs root and /dev/net/tun.
down    Deletes both namespaces.
profiles
        Lists the built-in profiles.

Direction: down = ground -> cabin, up = cabin -> ground. Per direction, in order:
drop-tail queue, serialiser at the rate, loss, one-way delay (RTT/2) plus jitter.

Profiles (RTT, loss per direction, down/up rate, jitter):
  geo      600 ms, 1 %,   20/5 Mbit/s
  atg      120 ms, 0.5 %, 8/2 Mbit/s
  leo       50 ms, 0.5 %, 100/20 Mbit/s, jitter 10 ms
  ground    20 ms, 0 %,   200/50 Mbit/s

Overrides (applied on top of --profile; without a profile, give both rates):
  --rtt-ms MS        round-trip delay, split evenly between the directions
  --loss P           loss per direction: probability (0.02) or percentage (2%)
  --down-mbit R      ground -> cabin rate in Mbit/s
  --up-mbit R        cabin -> ground rate in Mbit/s
  --jitter-ms MS     one-way delay varies within +-MS (order kept)
  --reorder          jitter each packet independently, so packets may reorder
  --queue-ms MS      queue bound, in time at the link rate (default 250)
  --seed N           random seed (default: random, always printed)

Namespace options:
  --cabin NAME       cabin (laptop) namespace, default "cabin"
  --ground NAME      ground (relay, origins) namespace, default "ground"
  --cabin-addr A     cabin TUN address, default 10.77.0.1
  --ground-addr A    ground TUN address, default 10.77.0.2
  --dev NAME         TUN device name in both namespaces, default linkem0

Example:
  linkem up --profile geo --seed 1 &
  ip netns exec ground some-server &
  ip netns exec cabin some-client 10.77.0.2
)";
}

}  // namespace corvane::linkem
