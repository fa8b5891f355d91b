// The six exported functions; nothing but the start result and JSON text crosses here.
#include "client/corvane.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "client/bench/burst.h"
#include "client/lib/engine.h"
#include "core/utf8.h"

namespace {

char* to_c_string(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

std::string listen_address(uint16_t port) { return port == 0 ? std::string() : "127.0.0.1:" + std::to_string(port); }

}  // namespace

extern "C" {

int32_t corvane_start(const char* server, const char* token, uint32_t carriers, uint16_t socks_port,
                      uint16_t http_port) {
    if (!server || !token) return -1;
    corvane::client::ClientConfig config;
    config.server = corvane::utf8_lossy(std::string_view(server));
    config.token = corvane::utf8_lossy(std::string_view(token));
    config.socks_listen = listen_address(socks_port);
    config.http_listen = listen_address(http_port);
    config.carriers = carriers;
    config.stripe = true;
    config.block_trackers = false;
    return corvane::client::engine_start(std::move(config));
}

void corvane_stop(void) { corvane::client::engine_stop(); }

void corvane_force_reconnect(void) { corvane::client::engine_force_reconnect(); }

char* corvane_stats_json(void) { return to_c_string(corvane::client::engine_stats_json()); }

char* corvane_run_bench_json(const char* socks_addr) {
    std::string addr = socks_addr ? corvane::utf8_lossy(std::string_view(socks_addr)) : "127.0.0.1:1080";
    return to_c_string(corvane::client::bench_to_json(corvane::client::run_live_benchmark(addr)));
}

void corvane_free_string(char* s) { std::free(s); }

}  // extern "C"
