// corvane-relay: the relay end of the striped carrier protocol.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint_text.h"
#include "relay/cpu_meter.h"
#include "relay/options.h"
#include "relay/quic_side.h"
#include "relay/relay_metrics.h"
#include "relay/relay_server.h"
#include "relay/token_feed.h"
#include "relay/token_file.h"
#include "relay/token_set.h"

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION is set by the build"
#endif

using namespace corvane;
using namespace corvane::relay;

namespace {
int fail(const std::string& message) {
    std::fprintf(stderr, "%s%s\n", std::string(kLogTag).c_str(), message.c_str());
    return 2;
}

// The tokens file's tokens (none without one) and the fleet keys (when a file names them).
Result<TokenSet> load_tokens(const RelayOptions& opts) {
    TokenSet tokens;
    if (!opts.tokens_file.empty()) {
        auto loaded = TokenSet::load(opts.tokens_file);
        if (!loaded) return loaded.error();
        tokens = std::move(loaded.value());
    }
    if (!opts.fleet_key_file.empty()) {
        auto keys = FleetKeyring::load(opts.fleet_key_file);
        if (!keys) return keys.error();
        tokens.set_fleet_keys(std::move(keys.value()));
    }
    return tokens;
}

void stop_all(RelayServer& server, QuicRelay* quic) {
    if (quic) quic->stop();
    server.stop();
    server.wait();
    if (quic) quic->wait();
}

// The highest share in use of the relay's buffers, descriptors and processors.
double load_share(const RelayLoad& load, CpuMeter& cpu) {
    const auto share = [](const Allowance& a) { return a.limit() ? double(a.used()) / double(a.limit()) : 0.0; };
    return std::max({share(*load.memory), share(*load.descriptors), cpu.sample()});
}

Result<FeedSettings> feed_settings(const RelayOptions& opts, const asio::ip::tcp::endpoint& bound) {
    FeedSettings s;
    if (auto r = parse_service_url(opts.service_url, s); !r) return r.error();
    s.service_ca_file = opts.service_ca_file;
    if (auto r = read_hex_file(opts.identity_key_file, s.identity.data(), s.identity.size()); !r) return r.error();
    if (auto r = read_hex_file(opts.feed_key_file, s.feed_key.data(), s.feed_key.size()); !r) return r.error();
    s.relay_id = opts.relay_id;
    s.region = opts.region;
    s.public_host = opts.public_host.empty() ? net::endpoint_text(bound) : opts.public_host;
    s.version = CORVANE_VERSION;
    s.copy_path = opts.feed_copy_file;
    s.interval = std::chrono::milliseconds(int64_t(opts.heartbeat_seconds * 1000));
    s.stale_after = std::chrono::seconds(int64_t(opts.stale_feed_seconds));
    s.fail_closed = opts.stale_feed_closed;
    return s;
}

// Prints a fresh token on standard output (the only place it is shown) and, when a tokens file
// is named, appends it there.
int new_token(const RelayOptions& opts) {
    auto token = make_token();
    if (!token) return fail(token.error().message);
    if (!opts.tokens_file.empty()) {
        auto appended = append_token(opts.tokens_file, *token);
        if (!appended) return fail(appended.error().message);
        std::fprintf(stderr, "%s%s %s\n", std::string(kLogTag).c_str(),
                     appended->created ? "new token written to new file" : "new token appended to",
                     opts.tokens_file.c_str());
        if (appended->readable_by_others)
            std::fprintf(stderr, "%swarning: other users can read %s (chmod 600 it)\n",
                         std::string(kLogTag).c_str(), opts.tokens_file.c_str());
    }
    std::printf("%s\n", token->c_str());
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto cl = parse_command_line(args);
    if (!cl) {
        fail(cl.error().message);
        std::fputs(usage_text().c_str(), stderr);
        return 2;
    }
    if (cl->help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (cl->version) {
        std::printf("corvane-relay %s\n", CORVANE_VERSION);
        return 0;
    }
    const RelayOptions& opts = cl->options;
    if (cl->new_token) return new_token(opts);
    auto listen = parse_listen_address(opts.listen);
    if (!listen) return fail(listen.error().message);
    auto tokens = load_tokens(opts);
    if (!tokens) return fail(tokens.error().message);
    // Revocations kept from the last run hold from the first hello, service or no service.
    if (!opts.feed_copy_file.empty()) {
        auto copy = fleet::load_copy(opts.feed_copy_file);
        if (!copy) return fail(copy.error().message);
        tokens->set_revoked(copy->revoked);
    }
    if (!opts.cert_file.empty())
        if (auto tls = check_tls_files(opts); !tls) return fail("cannot serve QUIC: " + tls.error().message);

    // Signals are taken synchronously by this thread; the workers inherit the blocked mask.
    // SIGUSR1 asks for a line of the relay's load; SIGHUP rereads the tokens and fleet keys.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    RelayConfig config;
    config.listen = listen.value();
    config.tokens = std::move(tokens.value());
    config.allow_private_targets = opts.allow_private_targets;
    config.log_streams = opts.log_streams;
    config.accept_previous_hello = opts.accept_previous_hello;
    config.limits = opts.limits;
    auto shared_tokens = std::make_shared<const TokenSet>(config.tokens);
    RelayServer server(std::move(config));
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    auto bound = server.start(threads);
    if (!bound) return fail(bound.error().message);

    std::unique_ptr<QuicRelay> quic_relay;
    if (!opts.cert_file.empty()) {
        auto ctx = std::make_shared<RelayContext>();
        ctx->allow_private_targets = opts.allow_private_targets;
        ctx->log_streams = opts.log_streams;
        ctx->quic_fec = opts.quic_fec;
        ctx->load = server.load();
        quic_relay = std::make_unique<QuicRelay>(ctx, shared_tokens);
        asio::ip::udp::endpoint udp(bound->address(), bound->port());
        quic::ServerSettings quic_settings{opts.cert_file, opts.key_file};
        quic_settings.max_connections = opts.quic_max_connections;
        auto quic_bound = quic_relay->start(udp, quic_settings, threads);
        if (!quic_bound) {
            server.stop();
            server.wait();
            return fail("cannot serve QUIC on " + net::endpoint_text(*bound) + ": " + quic_bound.error().message);
        }
        Logger().line("QUIC listening on " + net::endpoint_text(*bound) + " (udp)");
    }

    TokenSet live_tokens = *shared_tokens;  // the same rules as the servers', by handle
    const auto end_refused = [&] {
        size_t ended = server.close_sessions_where([&](const core::Digest& s) { return !live_tokens.still_admits(s); });
        ended += live_tokens.end_refused();
        if (ended > 0) Logger().line("ended " + std::to_string(ended) + " sessions of tokens no longer accepted");
    };
    std::unique_ptr<FeedReporter> reporter;
    if (!opts.service_url.empty()) {
        auto settings = feed_settings(opts, *bound);
        if (!settings) {
            stop_all(server, quic_relay.get());
            return fail(settings.error().message);
        }
        auto load = server.load();
        auto cpu = std::make_shared<CpuMeter>(threads);
        reporter = std::make_unique<FeedReporter>(settings.value(), live_tokens, end_refused,
                                                  [load, cpu] { return load_share(*load, *cpu); });
        if (auto started = reporter->start(); !started) {
            stop_all(server, quic_relay.get());
            return fail(started.error().message);
        }
    }
    std::unique_ptr<RelayMetrics> metrics;
    if (!opts.metrics_listen.empty()) {
        RelaySources sources{server.load(), [&server] { return server.session_count(); }, {}, {}};
        if (reporter) {
            sources.feed_age_seconds = [r = reporter.get()] { return r->feed_age_seconds(); };
            sources.heartbeat_failures = [r = reporter.get()] { return r->heartbeat_failures(); };
        }
        auto started = RelayMetrics::start(opts.metrics_listen, std::move(sources));
        if (!started) {
            if (reporter) reporter->drain_and_stop();
            stop_all(server, quic_relay.get());
            return fail(started.error().message);
        }
        metrics = std::move(started.value());
    }
    int sig = 0;
    while (sigwait(&signals, &sig) == 0 && (sig == SIGUSR1 || sig == SIGHUP)) {
        if (sig == SIGUSR1) {
            Logger().line(server.load_report());
            continue;
        }
        auto fresh = load_tokens(opts);
        if (!fresh) {
            Logger().line("tokens not reloaded, keeping the last good ones: " + fresh.error().message);
            continue;
        }
        live_tokens.adopt_files(*fresh);
        Logger().line("tokens reloaded: " + std::to_string(live_tokens.size()) + " from the tokens file");
        end_refused();
    }
    Logger().line(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    // Off the live list at once, rather than when its heartbeats are missed.
    if (reporter) reporter->drain_and_stop();
    metrics.reset();  // its listener takes up to a second to stop
    stop_all(server, quic_relay.get());
    return 0;
}
