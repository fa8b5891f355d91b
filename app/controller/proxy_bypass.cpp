/*
 * Gathers the hosts that traffic should reach without the proxies; the fixed local entries are a
 * list of their own, which networkSetupCommands puts in front.
 */
#include "proxy_bypass.h"

namespace corvane::app {

QStringList fixedLocalBypass() {
    return {QStringLiteral("127.0.0.1"), QStringLiteral("localhost"), QStringLiteral("*.local"),
            QStringLiteral("169.254/16"), QStringLiteral("172.19.248.0/23"), QStringLiteral("10.0.0.0/8")};
}

QStringList bypassHostsForProxy(const QList<PopPreset>& pops, const QString& customServer,
                                const QStringList& remoteBypassHosts) {
    QStringList out;
    for (const auto& p : pops) {
        const QString host = hostBeforeColon(p.host);
        if (!host.isEmpty()) out << host;
    }
    if (!customServer.isEmpty()) out << hostBeforeColon(customServer);
    out << remoteBypassHosts;
    // The first occurrence is kept, so the order stays the same. Two relays on one host with
    // different ports end up as one entry, because the ports are already gone.
    out.removeDuplicates();
    return out;
}

}  // namespace corvane::app
