// Pointing the desktop's proxy settings at the local proxies, and taking them back.
#pragma once
#include <QString>
#include <QStringList>
#include <memory>

namespace corvane::app {

class SystemProxy {
public:
    virtual ~SystemProxy() = default;
    virtual QString name() const = 0;
    // Blocks until every change is made. enabled=false turns the proxies off and leaves the
    // addresses in place. Returns false when the settings could not be confirmed.
    virtual bool apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) = 0;
    // True when the proxies are on and point at 127.0.0.1 with one of these ports.
    virtual bool pointsAt(quint16 socksPort, quint16 httpPort) = 0;
    // At start, with nothing of ours listening: puts back settings an earlier run wrote and left
    // behind. True only when something was restored. By default: our proxies found on, turned off.
    virtual bool recoverAfterCrash(quint16 socksPort, quint16 httpPort) {
        return pointsAt(socksPort, httpPort) && apply(false, socksPort, httpPort, {});
    }
};

// Runs a tool without a shell; returns its exit code (-1 when it could not start) and output.
struct ToolResult {
    int exitCode = -1;
    QByteArray out;
};
ToolResult runTool(const QString& program, const QStringList& arguments, int timeoutMs = 15000);

}  // namespace corvane::app
