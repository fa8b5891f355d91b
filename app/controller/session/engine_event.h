// One event of the engine (its JSON as the engine's C interface reports it), decoded into a
// value. Texts from the engine are cleaned of control characters before anything shows them.
#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

namespace corvane::app {

struct EngineEvent {
    enum class Kind {
        starting, ready, authRefused, relayUnreachable, relayImpostor, reconnecting, carriers, listenFailed, stopped
    };
    Kind kind = Kind::starting;
    QString tier;    // ready, reconnecting
    QString relay;   // ready, authRefused, relayUnreachable, relayImpostor
    QString detail;  // relayUnreachable: error; reconnecting: reason; listenFailed: error
    int warm = 0, target = 0;  // carriers
    int port = 0;              // listenFailed
};

// None for text that is not an event object, or a kind this build does not know.
std::optional<EngineEvent> decodeEngineEvent(const QByteArray& json);

}  // namespace corvane::app
