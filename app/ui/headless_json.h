// Headless output for tools: one JSON object a line on standard output each time the summary of
// the controller's state changes: state, tier, error (a short code or null), system_proxy.
#pragma once
#include <QByteArray>
#include <QObject>

#include "app/controller/corvane_engine.h"

namespace corvane::app {

// The line for the controller's state now (without the line break).
QByteArray headlessStateJson(const CorvaneEngine& engine);

class HeadlessJson : public QObject {
public:
    explicit HeadlessJson(CorvaneEngine* engine);
    // Writes the state now if it changed: on the way out, after the last disconnect, whose
    // queued signals the finished event loop no longer delivers.
    void emitIfChanged();

private:
    CorvaneEngine* engine_;
    QByteArray last_;
};

}  // namespace corvane::app
