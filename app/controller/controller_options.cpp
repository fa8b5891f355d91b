/*
 * Builds the controller's options from built-in defaults, environment overrides and the platform's
 * own stores, proxy and observers, and derives from them the hosts that bypass the tunnel. The
 * bypass list is computed from apiBase and the detector's endpoints at each call, so it follows
 * later changes to either.
 */
#include "controller_options.h"

#include "build_settings.h"
#include "http_fetch.h"
#include "platform/credential_store.h"
#include "platform/platform.h"
#include "platform/settings_store.h"
#include "platform/system_proxy.h"
#include "service_api.h"

namespace corvane::app {

ControllerOptions ControllerOptions::fromEnvironment() {
    ControllerOptions o;
    o.apiBase = QString::fromUtf8(kDefaultApiBase);
    const QString base = qEnvironmentVariable("CORVANE_API_BASE");
    // An empty variable counts as unset and keeps the default address.
    if (!base.isEmpty()) o.apiBase = base;
    while (o.apiBase.endsWith('/')) o.apiBase.chop(1);
    o.apiCaCertificates = loadCaFile(qEnvironmentVariable("CORVANE_API_CA_FILE"));
    o.appVersion = QString::fromUtf8(kAppVersion);
    // Local proxy ports, for machines where 1080 or 8080 is taken.
    for (auto [name, port] : {std::pair{"CORVANE_SOCKS_PORT", &o.socksPort}, {"CORVANE_HTTP_PORT", &o.httpPort}}) {
        bool ok = false;
        const uint value = qEnvironmentVariable(name).toUInt(&ok);
        // Text that is no number, 0 and anything above 65535, such as 70000, leave the default
        // port in place.
        if (ok && value >= 1 && value <= 65535) *port = quint16(value);
    }
    o.settings = std::make_shared<QSettingsStore>();
    o.credentials = makeDefaultCredentialStore();
    o.systemProxy = makeDefaultSystemProxy();
    o.makePathMonitor = defaultPathMonitorFactory();
    o.makeWakeSource = defaultWakeSourceFactory();
    return o;
}

QStringList ControllerOptions::remoteBypassHosts() const {
    QStringList hosts;
    const QString service = serviceHostOf(apiBase);
    if (!service.isEmpty()) hosts << service;
    hosts << detector.endpoints.hosts();
    // The service host may also be one of the detector's hosts.
    hosts.removeDuplicates();
    return hosts;
}

}  // namespace corvane::app
