// One line per state change of the controller, on standard error, for runs without a window.
#pragma once
#include <QObject>
#include <QString>

#include "app/controller/corvane_engine.h"

namespace corvane::app {

class HeadlessLog : public QObject {
public:
    explicit HeadlessLog(CorvaneEngine* engine);

private:
    void line(const QString& text);
    void onHealthInputs();
    CorvaneEngine* engine_;
    TunnelHealth lastHealth_ = TunnelHealth::healthy;
};

}  // namespace corvane::app
