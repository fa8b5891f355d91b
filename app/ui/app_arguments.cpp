/*
 * Turns the command line into an AppArguments, or into an error text when something does not fit.
 * One pass over the arguments sets the fields and stops at the first mistake; rules about
 * combinations are checked after it, so the order of options does not matter. Nothing is acted on
 * here: files are not opened, and help and version are just flags for the caller.
 */
#include "app_arguments.h"

namespace corvane::app {

// Written by hand, apart from the parser: a new option, default or range has to be entered in both
// places.
QString appUsage() {
    return QStringLiteral(
        "Usage: corvane-app [--headless [--json] | --show-panel | --render-panel FILE [--scale N]] [--connect]\n"
        "                   [--token-file FILE]\n"
        "\n"
        "  (no option)          the tray icon and its panel; a second launch shows the panel\n"
        "  --show-panel         open the panel at once (as a window when no tray is running)\n"
        "  --headless           run the controller without a window; one log line per state change\n"
        "  --json               with --headless: one JSON object a line on standard output per change\n"
        "                       of state (state, tier, error, system_proxy)\n"
        "  --render-panel FILE  draw the panel for the current state into a PNG and exit\n"
        "  --scale N            device pixels per point for --render-panel (default 2)\n"
        "  --connect            connect at start\n"
        "  --token-file FILE    store the access token read from FILE (or set CORVANE_TOKEN)\n"
        "  --version          print the version\n"
        "  --help             print this help\n"
        "\n"
        "Environment: CORVANE_TOKEN, CORVANE_TOKEN_STORE (file: no keychain), CORVANE_API_BASE, CORVANE_API_CA_FILE, CORVANE_RELAY_SERVER_NAME,\n"
        "CORVANE_RELAY_CA_FILE, CORVANE_SOCKS_PORT, CORVANE_HTTP_PORT, CORVANE_NETWORKSETUP, XDG_CONFIG_HOME,\n"
        "GSETTINGS_BACKEND.\n"
        "SIGINT and SIGTERM turn the proxy settings off, stop the tunnel and exit.\n");
}

ParsedArguments parseAppArguments(const QStringList& argv) {
    AppArguments a;
    // Starts after the program name. Options with a value advance i themselves, so the loop does
    // not see that value as an option. A repeated option overwrites the earlier value.
    for (qsizetype i = 1; i < argv.size(); ++i) {
        const QString& arg = argv[i];
        if (arg == QLatin1String("--headless")) {
            a.headless = true;
        } else if (arg == QLatin1String("--json")) {
            a.json = true;
        } else if (arg == QLatin1String("--connect")) {
            a.connect = true;
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            // Does not end the parse: an unknown argument after --help still gives an error.
            a.help = true;
        } else if (arg == QLatin1String("--version")) {
            a.version = true;
        } else if (arg == QLatin1String("--show-panel")) {
            a.showPanel = true;
        } else if (arg == QLatin1String("--render-panel")) {
            if (i + 1 >= argv.size()) return {std::nullopt, QStringLiteral("--render-panel needs a file name")};
            // Takes the next argument whatever it looks like, so "--render-panel --connect" names
            // a file "--connect".
            a.renderPanel = argv[++i];
        } else if (arg == QLatin1String("--scale")) {
            bool ok = false;
            // With no argument left, ok stays false, so a missing value gives the same error as a
            // text that is no number.
            a.scale = i + 1 < argv.size() ? argv[++i].toDouble(&ok) : 0;
            if (!ok || a.scale < 0.5 || a.scale > 4) return {std::nullopt, QStringLiteral("--scale takes a number from 0.5 to 4")};
        } else if (arg == QLatin1String("--token-file")) {
            if (i + 1 >= argv.size()) return {std::nullopt, QStringLiteral("--token-file needs a file name")};
            a.tokenFile = argv[++i];
        } else if (arg.startsWith(QLatin1String("--token-file="))) {
            // 13 is the length of "--token-file=", so what remains is the file name.
            a.tokenFile = arg.mid(13);
        } else if (arg == QLatin1String("--token") || arg.startsWith(QLatin1String("--token="))) {
            // Has its own branch because the one below repeats the argument in its message, which
            // would put the token from "--token=..." into the error text.
            return {std::nullopt,
                    QStringLiteral("the access token is never taken from the command line: use --token-file or CORVANE_TOKEN")};
        } else {
            return {std::nullopt, QStringLiteral("unknown argument: ") + arg};
        }
    }
    // Waits until the loop is done so that "--json --headless" is as good as the reverse.
    if (a.json && !a.headless) return {std::nullopt, QStringLiteral("--json goes with --headless")};
    if (a.headless && (a.showPanel || !a.renderPanel.isEmpty()))
        return {std::nullopt, QStringLiteral("--headless shows no panel")};
    // An empty error goes with filled args; each failure above returns the opposite pair.
    return {a, {}};
}

}  // namespace corvane::app
