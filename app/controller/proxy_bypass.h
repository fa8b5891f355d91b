// Hosts that must not go through the local proxies.
#pragma once
#include <QList>
#include <QStringList>

#include "pop_preset.h"

namespace corvane::app {

// Always first in the bypass list: loopback, link-local and cabin-local networks.
QStringList fixedLocalBypass();

// Relay hosts (without ports), the custom relay's host and the remote hosts (service API and
// portal operators), without duplicates.
QStringList bypassHostsForProxy(const QList<PopPreset>& pops, const QString& customServer,
                                const QStringList& remoteBypassHosts);

}  // namespace corvane::app
