/*
 * Prints the engine's state as JSON lines for other programs to read. The engine's change signals
 * lead to emitIfChanged, which builds a fresh line with headlessStateJson and writes it only if it
 * differs from the last one. Nothing is taken from the signals themselves.
 */
#include "headless_json.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace corvane::app {

QByteArray headlessStateJson(const CorvaneEngine& e) {
    // "connected" only while traffic can flow; a tunnel that is reconnecting is connecting.
    const char* state = e.isConnected()                  ? "connected"
                        : e.isConnecting()               ? "connecting"
                        : e.groundPauseNotice().has_value() ? "paused"
                                                          : "disconnected";
    // Stays "off" for any proxy state other than the two tested below.
    const char* proxy = "off";
    if (e.systemProxyState() == ProxyGuard::State::on) proxy = "on";
    if (e.systemProxyState() == ProxyGuard::State::notSet) proxy = "not_set";
    // An empty code means no error and becomes null in the JSON.
    const char* error = connectionErrorCode(e.connectionError());
    QJsonObject o{{QStringLiteral("state"), QString::fromLatin1(state)},
                  {QStringLiteral("tier"), e.isConnected() && !e.tier().isEmpty() ? QJsonValue(e.tier()) : QJsonValue()},
                  {QStringLiteral("error"), *error ? QJsonValue(QString::fromLatin1(error)) : QJsonValue()},
                  {QStringLiteral("system_proxy"), QString::fromLatin1(proxy)}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The engine is also the parent, so it deletes this object. Queued delivery reads the state after
// the emitting code has finished; when one change raises several signals, the later calls find the
// same line and print nothing.
HeadlessJson::HeadlessJson(CorvaneEngine* engine) : QObject(engine), engine_(engine) {
    for (auto sig : {&CorvaneEngine::isConnectedChanged, &CorvaneEngine::isConnectingChanged,
                     &CorvaneEngine::connectionErrorChanged, &CorvaneEngine::tierChanged,
                     &CorvaneEngine::isSystemProxyEnabledChanged, &CorvaneEngine::groundPauseNoticeChanged})
        QObject::connect(engine, sig, this, &HeadlessJson::emitIfChanged, Qt::QueuedConnection);
    // last_ is still empty, so this always prints the starting state.
    emitIfChanged();
}

void HeadlessJson::emitIfChanged() {
    const QByteArray line = headlessStateJson(*engine_);
    if (line == last_) return;
    last_ = line;
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    // A piped stdout is block-buffered, so without the flush a reader would wait for the line.
    std::fflush(stdout);
}

}  // namespace corvane::app
