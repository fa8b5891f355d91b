// The engine's C interface as the controller calls it. The default is the linked engine.
#pragma once
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace corvane::app {

struct EngineCalls {
    std::function<int32_t(const QString& server, const QString& token, uint32_t carriers, uint16_t socksPort,
                          uint16_t httpPort)>
        start;
    std::function<void()> stop;
    std::function<void()> forceReconnect;
    std::function<std::optional<QByteArray>()> statsJson;                      // none: null pointer
    std::function<std::optional<QByteArray>(const QString& socksAddr)> benchJson;  // blocks
    // Events as JSON, delivered on an engine thread; an empty function removes the handler (no
    // call follows once this returns). Returns false when the engine reports no events.
    std::function<bool(std::function<void(const QByteArray& json)>)> setEventHandler;

    static EngineCalls linked();
};

}  // namespace corvane::app
