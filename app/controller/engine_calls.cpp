#include "engine_calls.h"

#include "corvane.h"

namespace corvane::app {
namespace {

std::optional<QByteArray> takeText(char* text) {
    if (!text) return std::nullopt;
    QByteArray out(text);
    corvane_free_string(text);
    return out;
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
    return c;
}

}  // namespace corvane::app
