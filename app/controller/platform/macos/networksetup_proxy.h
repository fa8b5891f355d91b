// Per-service proxy settings through the networksetup command-line tool.
#pragma once
#include "app/controller/platform/system_proxy.h"

namespace corvane::app {

// The enabled Wi-Fi service from the tool's -listallnetworkservices output ("Wi-Fi" when none).
QString pickWiFiServiceName(const QString& listOutput);

// The argument lists, in order, that apply (or remove) the proxies on one service.
QList<QStringList> networkSetupCommands(const QString& service, bool enabled, quint16 socksPort, quint16 httpPort,
                                        const QStringList& bypassHosts);

class NetworkSetupProxy final : public SystemProxy {
public:
    explicit NetworkSetupProxy(QString toolPath);
    QString name() const override { return QStringLiteral("networksetup"); }
    bool apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) override;
    bool pointsAt(quint16 socksPort, quint16 httpPort) override;

    QString detectWiFiServiceName();
    void applySystemProxySync(const QString& service, bool enabled, quint16 socksPort, quint16 httpPort,
                              const QStringList& bypassHosts);
    void runNetworkSetup(const QStringList& arguments);

private:
    QString tool_;
};

}  // namespace corvane::app
