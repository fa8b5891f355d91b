/* The tunnel engine's C interface. Returned text is released only with corvane_free_string. */
#ifndef CORVANE_H
#define CORVANE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CORVANE_EXPORT __attribute__((visibility("default")))
#else
#define CORVANE_EXPORT
#endif

/* Defaults and ranges of the start settings, for every caller to check against. Carrier counts
 * outside the range are clamped to it. */
#define CORVANE_DEFAULT_CARRIERS 4
#define CORVANE_MIN_CARRIERS 1
#define CORVANE_MAX_CARRIERS 32
#define CORVANE_DEFAULT_SOCKS_PORT 1080
#define CORVANE_DEFAULT_HTTP_PORT 8080

/* Starts the engine (stopping a running one first). server: "host:port" or a comma-separated
 * list of them; token: access token. Ports of 0 start no listener of that kind.
 * Returns 0 once started, -1 when server or token is NULL, -2 when a proxy port cannot be
 * bound (in use, say; the error is logged and nothing is left running). */
CORVANE_EXPORT int32_t corvane_start(const char* server, const char* token, uint32_t carriers,
                                     uint16_t socks_port, uint16_t http_port);
/* The same with extra settings, as a JSON object: "server", "token" (required), "carriers",
 * "socks_port", "http_port" (as above), "dns_listen" ("127.0.0.1:5353"; empty = no fake-address
 * DNS), "block_trackers" (bool). Returns -1 when the text is not such an object, -2 as above. */
CORVANE_EXPORT int32_t corvane_start_json(const char* config_json);
CORVANE_EXPORT void corvane_stop(void);
CORVANE_EXPORT void corvane_force_reconnect(void);
/* Statistics JSON; "{}" when no engine runs. */
CORVANE_EXPORT char* corvane_stats_json(void);
/* Burst benchmark through the SOCKS5 proxy at socks_addr (NULL: "127.0.0.1:1080"). Blocks. */
CORVANE_EXPORT char* corvane_run_bench_json(const char* socks_addr);
/* The burst benchmark as described by a JSON object: "socks" (proxy address; required unless
 * "mode" is "direct"), "mode" ("both" (default), "proxied" or "direct"), "origins" (array of
 * {"name", "url"}; default the six public pages), "origins_file" (instead of "origins": the path
 * of a text file of "URL [name]" lines, '#' lines skipped; at most 64), "max_time" (seconds per fetch, above 0 and at
 * most 600; default 12), "cacert" (CA file for curl), "resolve" (array of "HOST:PORT:ADDR").
 * "both" gives the same JSON as corvane_run_bench_json; the others one burst:
 * {"mode", "burst_secs", "failures", "origins": [{"name", "url", "secs"}]}. Bad options give
 * {"error": message} and run nothing. Blocks. */
CORVANE_EXPORT char* corvane_run_bench_options_json(const char* options_json);
CORVANE_EXPORT void corvane_free_string(char* s);

/* Engine events: fn receives one compact JSON object per event, and user. It is called on an
 * engine thread (or on the thread calling corvane_start or corvane_stop), one call at a time,
 * and must not call corvane_start or corvane_stop. NULL removes it; once this returns, the
 * previous fn is not called again. Safe to call at any time, before start and after stop.
 * The text is valid only during the call. Events ("event" names the kind; unknown keys and
 * kinds are to be ignored):
 *   {"event":"starting"}
 *   {"event":"ready","tier":"quic-bbr"|"tcp-striped","relay":"host:port"}
 *       traffic can flow: the QUIC login was accepted, or a carrier heard from the relay
 *   {"event":"auth_refused","relay":"host:port"}        the relay did not accept the token
 *   {"event":"relay_unreachable","relay":"host:port","error":"..."}
 *   {"event":"relay_impostor","relay":"host:port"}
 *       striped tier: what answered at that address does not hold the token's keys (someone on
 *       the network posing as the relay, or altering its bytes); not a slow relay
 *   {"event":"reconnecting","tier":...,"reason":"..."}  no path to the relay for now
 *   {"event":"carriers","warm":n,"target":m}            striped tier: carriers heard from
 *   {"event":"listen_failed","port":p,"error":"..."}    corvane_start then returns -2
 *   {"event":"stopped"} */
typedef void (*corvane_event_fn)(const char* event_json, void* user);
CORVANE_EXPORT void corvane_set_event_callback(corvane_event_fn fn, void* user);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_H */
