// Network path changes: a key naming the network (the same key, the same network), delivered on
// the thread that owns the monitor. The implementations sit in a folder per platform; platform.cpp picks one.
#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

namespace corvane::app {

class PathMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts watching; the current path is reported once soon after.
    virtual void start() = 0;
signals:
    void pathUpdated(const QString& key, bool satisfied);
};

}  // namespace corvane::app
