// The exported functions; nothing but the start result and JSON text crosses here.
#include "client/corvane.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "client/bench/bench_options.h"
#include "client/base/events.h"
#include "client/bench/burst.h"
#include "client/lib/engine.h"
#include "client/lib/start_options.h"
#include "core/utf8.h"

namespace {

// Allocates with malloc because corvane_free_string releases with free. The extra byte carries the
// terminator, and the result is null when memory runs out.
char* to_c_string(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}


}  // namespace

extern "C" {

int32_t corvane_start(const char* server, const char* token, uint32_t carriers, uint16_t socks_port,
                      uint16_t http_port) {
    // Refused before engine_start is reached, so a bad call leaves a running engine as it was.
    if (!server || !token) return -1;
    corvane::client::ClientConfig config;
    // A comma-separated list is passed on whole; start_client_background splits it.
    config.server = corvane::utf8_lossy(std::string_view(server));
    config.token = corvane::utf8_lossy(std::string_view(token));
    config.socks_listen = corvane::client::loopback_listen_address(socks_port);
    config.http_listen = corvane::client::loopback_listen_address(http_port);
    config.carriers = carriers;
    config.stripe = true;
    config.block_trackers = false;
    return corvane::client::engine_start(std::move(config));
}

// Both failures return before engine_start, so text that does not parse leaves a running engine
// alone, unlike a port that cannot be bound, which is found out only after the old engine has
// stopped.
int32_t corvane_start_json(const char* config_json) {
    if (!config_json) return -1;
    auto config = corvane::client::parse_start_options(config_json);
    if (!config) return -1;
    return corvane::client::engine_start(std::move(*config));
}

// Waits for a start in progress on another thread, then stops the engine that start produced.
void corvane_stop(void) { corvane::client::engine_stop(); }

// Does nothing when no engine is in the slot.
void corvane_force_reconnect(void) { corvane::client::engine_force_reconnect(); }

char* corvane_stats_json(void) { return to_c_string(corvane::client::engine_stats_json()); }

char* corvane_run_bench_json(const char* socks_addr) {
    std::string addr = socks_addr ? corvane::utf8_lossy(std::string_view(socks_addr)) : "127.0.0.1:1080";
    return to_c_string(corvane::client::bench_to_json(corvane::client::run_live_benchmark(addr)));
}

// Errors come back as JSON text of their own, so the caller frees the result the same way in each
// case. Null input and options that do not parse both return before a benchmark is run.
char* corvane_run_bench_options_json(const char* options_json) {
    if (!options_json) return to_c_string(corvane::client::error_to_json("no options given"));
    auto request = corvane::client::parse_bench_options(corvane::utf8_lossy(std::string_view(options_json)));
    if (!request) return to_c_string(corvane::client::error_to_json(request.error().message));
    return to_c_string(corvane::client::run_bench_request(*request));
}

// Null is accepted, as free ignores it, so the result of a failed allocation can be passed here as
// well.
void corvane_free_string(char* s) { std::free(s); }

void corvane_set_event_callback(corvane_event_fn fn, void* user) { corvane::client::set_event_callback(fn, user); }

}  // extern "C"
