#include "engine_calls.h"

#include <mutex>

#include "corvane.h"

// Weak until every engine build in use reports events: a library without them leaves it null.
#pragma weak corvane_set_event_callback

namespace corvane::app {
namespace {

std::optional<QByteArray> takeText(char* text) {
    if (!text) return std::nullopt;
    QByteArray out(text);
    corvane_free_string(text);
    return out;
}

// The engine takes one callback per process, as the linked engine is one per process.
std::mutex handlerMutex;
std::function<void(const QByteArray&)> handler;

void deliver(const char* json, void*) {
    std::lock_guard lock(handlerMutex);
    if (handler && json) handler(QByteArray(json));
}

bool setHandler(std::function<void(const QByteArray&)> fn) {
    if (!corvane_set_event_callback) return false;
    if (!fn) {
        corvane_set_event_callback(nullptr, nullptr);
        std::lock_guard lock(handlerMutex);
        handler = nullptr;
        return true;
    }
    {
        std::lock_guard lock(handlerMutex);
        handler = std::move(fn);
    }
    corvane_set_event_callback(&deliver, nullptr);
    return true;
}

}  // namespace

EngineCalls EngineCalls::linked() {
    EngineCalls c;
    c.start = [](const QString& server, const QString& token, uint32_t carriers, uint16_t socksPort, uint16_t httpPort) {
        return corvane_start(server.toUtf8().constData(), token.toUtf8().constData(), carriers, socksPort, httpPort);
    };
    c.stop = [] { corvane_stop(); };
    c.forceReconnect = [] { corvane_force_reconnect(); };
    c.statsJson = [] { return takeText(corvane_stats_json()); };
    c.benchJson = [](const QString& addr) { return takeText(corvane_run_bench_json(addr.toUtf8().constData())); };
    c.setEventHandler = &setHandler;
    return c;
}

}  // namespace corvane::app
