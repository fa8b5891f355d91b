/*
 * Reads the arguments in one left-to-right pass, then checks the flags as a set. Faults come back
 * as error values, which main logs before printing usage_text. Only presence and pairing are
 * checked here; the listen address and the files are examined later by main's other calls.
 */
#include "service/options.h"

namespace corvane::service {

std::string usage_text() {
    return "usage: corvane-service --config FILE [--listen ADDR:PORT] [--cert FILE --key FILE]\n"
           "\n"
           "Serves GET /v1/health and GET /v1/pops to the desktop app.\n"
           "\n"
           "  --config FILE      JSON configuration (version, flight_probes, pops_file, listen, tls,\n"
           "                     trusted_proxies, maxmind, limits)\n"
           "  --listen ADDR:PORT listen address, e.g. 0.0.0.0:8443 or [::]:8443 (port 0: any free port)\n"
           "  --cert FILE        TLS certificate chain (PEM); with --key, serve HTTPS\n"
           "  --key FILE         TLS private key (PEM)\n"
           "  --version          print the version and exit\n"
           "  --help             print this text and exit\n"
           "\n"
           "SIGHUP reads the relay list and the address databases again; a relay list that does not\n"
           "pass its checks is refused and the last good one stays in service.\n";
}

Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::string value;
        bool has_value = false;
        // Only arguments that start with "--" are split, and at the first equals sign, so
        // "--config=a=b.json" gives the value "a=b.json".
        if (const size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
            has_value = true;
        }
        if (flag == "--help" || flag == "-h") {
            cl.help = true;
            continue;
        }
        if (flag == "--version") {
            cl.version = true;
            continue;
        }
        // Each value flag maps to the field it fills. A repeated flag overwrites the earlier
        // value, so the last one wins.
        std::string* target = flag == "--config" ? &cl.config_file
                              : flag == "--listen" ? &cl.listen
                              : flag == "--cert"   ? &cl.cert_file
                              : flag == "--key"    ? &cl.key_file
                                                   : nullptr;
        if (!target) return make_error(ErrorCategory::Config, "unknown argument " + args[i]);
        if (!has_value) {
            if (i + 1 >= args.size()) return make_error(ErrorCategory::Config, flag + " needs a value");
            // The increment consumes the value, so the loop does not read it as a flag.
            value = args[++i];
        }
        // Main takes an empty field to mean that the flag was not given, so letting "--listen="
        // through would silently ignore it.
        if (value.empty()) return make_error(ErrorCategory::Config, flag + " needs a value");
        *target = value;
    }
    // Comes before the checks for required flags, so --help works without --config. An unknown
    // argument has already been refused by then.
    if (cl.help || cl.version) return cl;
    if (cl.config_file.empty()) return make_error(ErrorCategory::Config, "--config FILE is required");
    // The two differ only when exactly one is empty; both or neither pass.
    if (cl.cert_file.empty() != cl.key_file.empty()) {
        return make_error(ErrorCategory::Config, "--cert and --key go together");
    }
    return cl;
}

}  // namespace corvane::service
