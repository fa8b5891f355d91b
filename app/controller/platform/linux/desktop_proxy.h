// Linux desktops: GNOME's proxy settings (gsettings) and KDE's kioslaverc (kwriteconfig).
// Both apply to the whole user session; there is no per-network-service proxy on Linux.
#pragma once
#include <vector>

#include "app/controller/platform/system_proxy.h"

namespace corvane::app {

// A GVariant text array of strings: ['a', 'b'], each element quoted and escaped.
QString gvariantStringArray(const QStringList& items);

// The bypass list in the syntax GIO's resolver reads: whole network addresses ("169.254.0.0/16",
// not the short "169.254/16"), loopback included.
QStringList gioIgnoreHosts(const QStringList& bypassHosts);

// GNOME's settings. Before its first change it records every value it is about to change and
// then what it wrote (a file kept until the user's values are back); turning off puts back each
// value still as we wrote it, and leaves alone what the user changed meanwhile.
class GnomeProxy final : public SystemProxy {
public:
    GnomeProxy(QString gsettingsPath, QString recordPath);
    QString name() const override { return QStringLiteral("gnome"); }
    bool apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) override;
    bool pointsAt(quint16 socksPort, quint16 httpPort) override;
    bool recoverAfterCrash(quint16 socksPort, quint16 httpPort) override;
    // The schema is installed and answers.
    bool available();

private:
    // Restores what the record holds; true when at least one value went back.
    bool restoreRecorded();
    bool set(const QString& schema, const QString& key, const QString& value);
    QString get(const QString& schema, const QString& key);
    QString tool_, recordPath_;
};

class KdeProxy final : public SystemProxy {
public:
    KdeProxy(QString writeTool, QString readTool);
    QString name() const override { return QStringLiteral("kde"); }
    bool apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) override;
    bool pointsAt(quint16 socksPort, quint16 httpPort) override;

private:
    bool write(const QString& key, const QString& value);
    QString tool_, readTool_;
};

// Every desktop backend found on this machine; applies to all of them.
class LinuxDesktopProxy final : public SystemProxy {
public:
    explicit LinuxDesktopProxy(std::vector<std::unique_ptr<SystemProxy>> backends);
    QString name() const override;
    bool apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) override;
    bool pointsAt(quint16 socksPort, quint16 httpPort) override;
    bool recoverAfterCrash(quint16 socksPort, quint16 httpPort) override;
    bool empty() const { return backends_.empty(); }

private:
    std::vector<std::unique_ptr<SystemProxy>> backends_;
};

// recordDir: where the GNOME backend keeps its record of what it changed.
std::unique_ptr<SystemProxy> makeLinuxDesktopProxy(const QString& recordDir);

}  // namespace corvane::app
