// corvane-app: the controller with its headless log (the tray panel builds on the same shell).
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <cstdio>

#include "app/controller/corvane_engine.h"
#include "app/controller/platform/system_proxy.h"
#include "app_arguments.h"
#include "headless_log.h"
#include "termination_signals.h"

using namespace corvane::app;

namespace {

int fail(const QString& message) {
    std::fprintf(stderr, "corvane-app: %s\n", message.toUtf8().constData());
    return 2;
}

// The token from --token-file or CORVANE_TOKEN; none when neither is given.
std::optional<QString> tokenFromOutside(const AppArguments& args, QString* error) {
    if (!args.tokenFile.isEmpty()) {
        QFile f(args.tokenFile);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the token file %1: %2").arg(args.tokenFile, f.errorString());
            return std::nullopt;
        }
        const QString token = QString::fromUtf8(f.read(64 * 1024)).trimmed();
        if (token.isEmpty()) *error = QStringLiteral("the token file %1 is empty").arg(args.tokenFile);
        return token.isEmpty() ? std::nullopt : std::optional(token);
    }
    const QString env = qEnvironmentVariable("CORVANE_TOKEN").trimmed();
    return env.isEmpty() ? std::nullopt : std::optional(env);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Corvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("corvane.net"));
    QCoreApplication::setApplicationName(QStringLiteral("Corvane"));

    const ParsedArguments parsed = parseAppArguments(app.arguments());
    if (!parsed.args) return fail(parsed.error + QStringLiteral(" (see --help)"));
    const AppArguments& args = *parsed.args;
    if (args.help) {
        std::fputs(appUsage().toUtf8().constData(), stdout);
        return 0;
    }
    ControllerOptions options = ControllerOptions::fromEnvironment();
    if (args.version) {
        std::printf("corvane-app %s\n", options.appVersion.toUtf8().constData());
        return 0;
    }
    if (!args.headless) return fail(QStringLiteral("this build runs with --headless only"));

    QString tokenError;
    const std::optional<QString> token = tokenFromOutside(args, &tokenError);
    if (!tokenError.isEmpty()) return fail(tokenError);

    CorvaneEngine engine(std::move(options));
    new HeadlessLog(&engine);
    if (token) engine.setAccessToken(*token);
    engine.runCrashGuard();

    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &app, [&] {
        engine.disconnectSync();
        app.exit(0);
    });
    if (args.connect) QTimer::singleShot(0, &engine, [&] { engine.connect(true); });
    return app.exec();
}
