// Wake from sleep, one signal per wake. The implementations sit in a folder per platform; platform.cpp picks one.
#pragma once
#include <QObject>

namespace corvane::app {

class WakeSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void woke();
};

}  // namespace corvane::app
