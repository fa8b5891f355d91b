// corvane-service: the desktop app's web service (network facts, extra portal probes, relay list).
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "service/bounded_server.h"
#include "service/config.h"
#include "service/fleet_service.h"
#include "service/ip_address.h"
#include "service/service_metrics.h"
#include "service/log.h"
#include "service/options.h"
#include "service/routes.h"
#include "service/service_data.h"

using namespace corvane;
using namespace corvane::service;

namespace {

// Callers return this result straight from main, so a failed start exits with status 2, as a bad
// command line does.
int fail(const std::string& message) {
    log_line(message);
    return 2;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::"
// with 8443 gives "[::]:8443". The port is a parameter because the bound one can differ from the
// configured one.
std::string endpoint_text(const ListenAddress& l, int port) {
    const bool v6 = l.host.find(':') != std::string::npos;
    return (v6 ? "[" + l.host + "]" : l.host) + ":" + std::to_string(port);
}

// The two reloads are independent: a refused relay list does not stop the databases from being
// opened again.
void reload(ServiceData& data) {
    if (auto n = data.reload_pops()) {
        log_line("relay list reloaded: " + std::to_string(n.value()) + " relays");
    } else {
        log_line("relay list refused, keeping the last good one: " + n.error().message);
    }
    if (auto g = data.reload_geo(); !g) {
        log_line("address databases not reloaded, keeping the open ones: " + g.error().message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (!cl) {
        log_line(cl.error().message);
        std::fputs(usage_text().c_str(), stderr);
        return 2;
    }
    if (cl->help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (cl->version) {
        std::printf("corvane-service %s\n", CORVANE_SERVICE_VERSION);
        return 0;
    }

    auto loaded = load_service_config(cl->config_file);
    if (!loaded) return fail(loaded.error().message);
    ServiceConfig config = std::move(loaded.value());
    if (!cl->listen.empty()) {
        auto l = parse_listen(cl->listen);
        if (!l) return fail(l.error().message);
        config.listen = l.value();
    }
    // parse_command_line accepts the certificate and key only as a pair, so testing one of them is
    // enough.
    if (!cl->cert_file.empty()) {
        config.cert_file = cl->cert_file;
        config.key_file = cl->key_file;
    }

    ServiceData data(config);
    auto pops = data.reload_pops();
    // Fatal here, unlike in reload, because at startup there is no earlier good list to keep.
    if (!pops) return fail(pops.error().message);
    if (auto geo = data.reload_geo(); !geo) return fail(geo.error().message);

    std::shared_ptr<TlsContext> tls;
    if (!config.cert_file.empty()) {
        auto ctx = TlsContext::create(config.cert_file, config.key_file);
        if (!ctx) return fail(ctx.error().message);
        tls = ctx.value();
    }

    // Signals are taken synchronously by this thread; the server's threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // sigwait needs these signals blocked. This must come before the metrics and listener threads
    // start, or one of them could take a signal with its default action and end the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the client has closed would otherwise raise SIGPIPE and end the
    // process; ignored, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared after data and before server: the locate callback refers to data, and the routes
    // keep a raw pointer to the fleet, so destruction in reverse order suits both.
    std::unique_ptr<FleetService> fleet;
    if (!config.fleet.store.empty()) {
        auto opened = FleetService::open(config.fleet);
        if (!opened) return fail(opened.error().message);
        fleet = std::move(opened.value());
        // A relay listed by address is placed by the geo data; one listed by name is not.
        fleet->locate_with([&data](const std::string& host) -> std::optional<GeoPoint> {
            auto geo = data.geo();
            auto addr = parse_ip(std::string_view(host).substr(0, host.rfind(':')));
            if (!geo || !addr) return std::nullopt;
            return place_of(geo->lookup(*addr));
        });
    }

    std::unique_ptr<ServiceMetrics> metrics;
    if (!config.metrics_listen.empty()) {
        auto started = ServiceMetrics::start(config.metrics_listen);
        if (!started) return fail(started.error().message);
        metrics = std::move(started.value());
        if (fleet) fleet->on_heartbeat([m = metrics.get()](int status) { m->heartbeat(status); });
    }

    BoundedServer server(config.limits, tls);
    if (metrics) server.on_response([m = metrics.get()](int status) { m->response(status); });
    install_routes(server, config, data, fleet.get());
    // Binding happens on this thread, before the listener starts, so a failure can still set the
    // exit status. The result is the real port, which matters when the configured one is 0.
    const int port = server.bind(config.listen.host, config.listen.port);
    if (port <= 0) return fail("cannot listen on " + endpoint_text(config.listen, config.listen.port));
    // Serving needs its own thread because this one spends its life in sigwait.
    std::thread listener([&server] { server.listen_after_bind(); });
    log_line(std::string("listening on ") + endpoint_text(config.listen, port) + (tls ? " (https)" : " (http)") +
             ", " + std::to_string(pops.value()) + " relays");

    for (;;) {
        int sig = 0;
        sigwait(&signals, &sig);
        if (sig == SIGHUP) {
            // Runs on this thread while the server goes on answering; ServiceData's lock covers
            // the swap.
            reload(data);
            continue;
        }
        log_line(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
        break;
    }
    // Has to precede the join, which waits for listen_after_bind to return.
    server.stop_serving();
    listener.join();
    return 0;
}
