// corvane-app: the tray icon and its panel over the controller; headless and render modes share
// the same start-up (environment, token, crash guard).
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/controller/corvane_engine.h"
#include "app_arguments.h"
#include "headless_json.h"
#include "headless_log.h"
#include "shell/panel_render.h"
#include "shell/single_instance.h"
#include "shell/tray_shell.h"
#include "termination_signals.h"

using namespace corvane::app;

namespace {

// Prints the message and returns the exit status 2, so that main can stop with "return fail(...)".
int fail(const QString& message) {
    std::fprintf(stderr, "corvane-app: %s\n", message.toUtf8().constData());
    return 2;
}

// The token from --token-file, or CORVANE_TOKEN in headless mode (a desktop session's
// environment must not overwrite the token saved in Settings); none when neither is given.
std::optional<QString> tokenFromOutside(const AppArguments& args, QString* error) {
    if (!args.tokenFile.isEmpty()) {
        QFile f(args.tokenFile);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the token file %1: %2").arg(args.tokenFile, f.errorString());
            return std::nullopt;
        }
        // Reads at most 64 KiB. Trimming drops the newline that editors leave at the end of a
        // file, which would otherwise become part of the token.
        const QString token = QString::fromUtf8(f.read(64 * 1024)).trimmed();
        // An empty file sets the error as well as returning none, so main stops instead of
        // carrying on as if no file had been given.
        if (token.isEmpty()) *error = QStringLiteral("the token file %1 is empty").arg(args.tokenFile);
        return token.isEmpty() ? std::nullopt : std::optional(token);
    }
    if (!args.headless) return std::nullopt;
    const QString env = qEnvironmentVariable("CORVANE_TOKEN").trimmed();
    return env.isEmpty() ? std::nullopt : std::optional(env);
}

// The offscreen platform needs no display server, so it counts as a display. In render mode main
// may set that variable itself, and does so before calling this.
bool haveDisplay() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen");
}

}  // namespace

int main(int argc, char** argv) {
    QStringList raw;
    for (int i = 0; i < argc; ++i) raw << QString::fromLocal8Bit(argv[i]);
    const ParsedArguments parsed = parseAppArguments(raw);
    if (!parsed.args) return fail(parsed.error + QStringLiteral(" (see --help)"));
    const AppArguments& args = *parsed.args;
    if (args.help) {
        std::fputs(appUsage().toUtf8().constData(), stdout);
        return 0;
    }
    const bool rendering = !args.renderPanel.isEmpty();
    // Must come before haveDisplay() and before the application object, because Qt picks its
    // platform plugin when that object is built. A value the caller has set is kept.
    if (rendering && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Rendering without --headless counts as gui too: painting widgets needs a QApplication, even
    // with nothing on screen.
    const bool gui = !args.headless && !args.version;
    if (gui && !haveDisplay()) return fail(QStringLiteral("no display to show the tray on: use --headless"));

    std::unique_ptr<QCoreApplication> app = gui ? std::make_unique<QApplication>(argc, argv)
                                                : std::make_unique<QCoreApplication>(argc, argv);
    // QSettings and QStandardPaths derive their locations from these names, so they are set before
    // the options are read and the engine is built.
    QCoreApplication::setOrganizationName(QStringLiteral("Corvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("corvane.net"));
    QCoreApplication::setApplicationName(QStringLiteral("Corvane"));
    ControllerOptions options = ControllerOptions::fromEnvironment();
    if (args.version) {
        std::printf("corvane-app %s\n", options.appVersion.toUtf8().constData());
        return 0;
    }

    // A second launch shows the running instance's panel instead of starting another.
    std::unique_ptr<SingleInstance> instance;
    if (gui && !rendering) {
        instance = std::make_unique<SingleInstance>();
        // Handing over to the running instance is a success, hence status 0. Listening starts only
        // when no instance was notified.
        if (instance->notifyRunning()) return 0;
        instance->listen();
    }

    QString tokenError;
    const std::optional<QString> token = tokenFromOutside(args, &tokenError);
    if (!tokenError.isEmpty()) return fail(tokenError);

    // Declared after the application object and so destroyed before it. The log below is a child
    // of the engine and is deleted with it.
    CorvaneEngine engine(std::move(options));
    // Attached before the token is set and before any connect, so that changes those cause can be
    // logged. It is created in tray and render runs as well.
    new HeadlessLog(&engine);
    HeadlessJson* json = args.json ? new HeadlessJson(&engine) : nullptr;
    if (token) engine.setAccessToken(*token);

    if (rendering) {
        // Draw once the start-up check has answered (and the connect, when asked) or 10 s passed.
        int exitCode = 1;
        // Several signals and the timer can all ask for the picture; this flag lets the first one
        // draw and turns the rest away.
        bool rendered = false;
        const auto render = [&] {
            if (rendered) return;
            rendered = true;
            QString error;
            // On failure fail() prints the reason, but its 2 is discarded by the comma and the
            // status stays 1.
            exitCode = writePanelPng(&engine, args.renderPanel, args.scale, &error) ? 0 : (fail(error), 1);
            // This path returns without reaching the disconnect at the end of main, so it has to
            // take the tunnel down itself.
            if (engine.isConnected() || engine.isConnecting()) engine.disconnectSync();
            app->quit();
        };
        QObject::connect(&engine, &CorvaneEngine::healthCheckFinished, app.get(), [&] {
            if (!args.connect) render();
        });
        if (args.connect) {
            engine.connect(true);
            QObject::connect(&engine, &CorvaneEngine::statsChanged, app.get(), [&] {
                // Waits for a warm carrier and then another 300 ms. Repeated stats changes may
                // queue several timers, which the rendered flag absorbs.
                if (engine.isConnected() && engine.stats().warm_carriers > 0) QTimer::singleShot(300, app.get(), render);
            });
            QObject::connect(&engine, &CorvaneEngine::errorMessageChanged, app.get(), [&] {
                if (engine.errorMessage()) render();
            });
        }
        // The upper limit on waiting. The panel is drawn in whatever state it has reached, and the
        // exit status is still 0 if the file is written.
        QTimer::singleShot(10000, app.get(), render);
        app->exec();
        return exitCode;
    }

    // Comes before any connect of this run, so a proxy left on earlier is dealt with before a new
    // one can be set.
    engine.runCrashGuard();
    TerminationSignals termination;
    // The tunnel goes down here and disconnectSync() is called again once exec() returns, so that
    // call must tolerate being repeated.
    QObject::connect(&termination, &TerminationSignals::terminationRequested, app.get(), [&] {
        engine.disconnectSync();
        app->exit(0);
    });

    std::unique_ptr<TrayShell> shell;
    if (gui) {
        shell = std::make_unique<TrayShell>(&engine);
        QObject::connect(shell.get(), &TrayShell::quitRequested, app.get(), [&] { app->exit(0); });
        // The instance exists here: it is created for every gui run except rendering, which has
        // already returned.
        QObject::connect(instance.get(), &SingleInstance::showRequested, shell.get(), &TrayShell::showPanel);
        // Without a system tray there is no icon to click, so the panel opens at once.
        if (args.showPanel || !shell->tray()->isSystemTrayAvailable()) shell->showPanel();
    }
    // The zero timer puts the connect off until the event loop is running.
    if (args.connect) QTimer::singleShot(0, &engine, [&] { engine.connect(true); });
    const int code = app->exec();
    engine.disconnectSync();  // every way out leaves the proxy settings off
    if (json) json->emitIfChanged();  // tools read the final state: disconnected, proxy off
    return code;
}
