#include "controller_test_support.h"

#include <httplib.h>

#include <QFile>
#include <QThread>

#include "app/controller/platform/credential_store.h"

namespace corvane::app::testing_support {

// The condition is tested before the clock, so one that already holds returns at once without
// processing events.
bool waitUntil(const std::function<bool()>& pred, int limitMs) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The condition never holds, so the full time passes with events still being handled, which a
// plain sleep would not do.
void spin(int ms) { waitUntil([] { return false; }, ms); }

ControllerOptions offlineOptions() {
    ControllerOptions o;
    o.apiBase = QStringLiteral("http://127.0.0.1:9");  // discard port: refused at once
    const QString closed = QStringLiteral("http://127.0.0.1:9/x");
    auto& e = o.detector.endpoints;
    for (QString* s : {&e.panasonicFlightData, &e.unitedFlifo, &e.unitedSessionData, &e.gogoStatusTrayPrimary,
                       &e.gogoStatusTraySecondary, &e.viasatAmerican, &e.viasatSouthwestHttp, &e.viasatSouthwestHttps,
                       &e.viasatJetBlue})
        *s = closed;
    o.appVersion = QStringLiteral("0.4.0");
    static QTemporaryDir dir;
    static int n = 0;
    // Each call gets its own file, token1, then token2, so engines never share a stored token.
    o.credentials = std::make_shared<FileCredentialStore>(dir.filePath(QStringLiteral("token%1").arg(++n)));
    auto& t = o.timings;
    t.pollMs = 200;
    // Samples are put a minute away, so they appear only in tests that shorten these times or
    // trigger a sample.
    t.perfMs = 60000;
    t.firstSampleMs = 60000;
    t.handoffLabelMs = 800;
    t.localRetryMs = 50;
    t.pathSampleMs = 100;
    t.wakeSampleMs = 100;
    t.secondSampleMs = 100;
    t.serviceTimeoutMs = 2000;
    t.probeInactivityMs = 3000;
    t.probeTotalMs = 3000;
    return o;
}

ScriptedService::ScriptedService() : server_(std::make_unique<httplib::Server>()) {
    server_->Get("/v1/health", [this](const httplib::Request&, httplib::Response& res) {
        // Counted before any delay, so tests can act while the answer is pending.
        ++healthHits_;
        const Answer a = answer(health_);
        res.status = a.status;
        // Only a body with { as its very first character is sent as JSON.
        res.set_content(a.body, a.body.rfind('{', 0) == 0 ? "application/json" : "text/html");
    });
    server_->Get("/v1/pops", [this](const httplib::Request&, httplib::Response& res) {
        ++popsHits_;
        const Answer a = answer(pops_);
        res.status = a.status;
        res.set_content(a.body, "application/json");
    });
    // Binding comes before the thread starts, so the port is known to base() once construction
    // ends.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

ScriptedService::~ScriptedService() {
    // Stopping makes the listen call return, without which the join would never finish.
    server_->stop();
    thread_.join();
}

QString ScriptedService::base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

ScriptedService::Answer ScriptedService::answer(const Answer& which) const {
    Answer a;
    {
        // The lock covers only the copy. Sleeping under it would block a test that changes the
        // answer meanwhile.
        std::lock_guard lock(mu_);
        a = which;
    }
    if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    return a;
}

void ScriptedService::setHealth(int status, std::string body, int delayMs) {
    std::lock_guard lock(mu_);
    health_ = {status, std::move(body), delayMs};
}

void ScriptedService::setPops(int status, std::string body, int delayMs) {
    std::lock_guard lock(mu_);
    pops_ = {status, std::move(body), delayMs};
}

RecordingNetworkSetup::RecordingNetworkSetup(bool webProxyOn, quint16 httpPort) {
    QFile f(path());
    f.open(QIODevice::WriteOnly);
    QByteArray script =
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "  -listallnetworkservices) printf 'An asterisk (*) denotes that a network service is disabled.\\nWi-Fi\\n'; exit 0;;\n";
    if (webProxyOn)
        script += "  -getwebproxy) printf 'Enabled: Yes\\nServer: 127.0.0.1\\nPort: " + QByteArray::number(httpPort) +
                  "\\nAuthenticated Proxy Enabled: 0\\n'; exit 0;;\n";
    // The shell takes the first matching arm, so this general one must follow -getwebproxy.
    // Queries exit here and never reach the logging line.
    script += "  -get*) printf 'Enabled: No\\n'; exit 0;;\n"
              "esac\n"
              "printf '%s|' \"$@\" >> \"$(dirname \"$0\")/calls\"; echo >> \"$(dirname \"$0\")/calls\"\n";
    f.write(script);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString RecordingNetworkSetup::path() const { return dir_.filePath(QStringLiteral("networksetup")); }

QStringList RecordingNetworkSetup::calls() const {
    QFile f(dir_.filePath(QStringLiteral("calls")));
    // No file means that no change was recorded yet.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace corvane::app::testing_support
