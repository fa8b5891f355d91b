// The relay's side of the fleet: a heartbeat to the service every few seconds (identity,
// region, address, version, draining, load, feed cursor), signed with the relay's identity
// key; the answer's revocation page is checked, applied to the tokens, kept on disk, and the
// sessions of newly revoked tokens are ended.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "relay/fleet/heartbeat.h"
#include "relay/fleet/revocation_feed.h"
#include "relay/service_link.h"
#include "relay/token_set.h"

namespace corvane::relay {

struct FeedSettings {
    std::string service_host;  // http: an IPv4 or IPv6 literal; https: a name or a literal
    uint16_t service_port = 0;
    bool service_tls = false;     // https
    std::string service_ca_file;  // https: trusted beside the system's store
    std::string relay_id;
    std::string region;
    std::string public_host;
    std::string version;
    fleet::IdentitySecretKey identity{};
    fleet::FeedPublicKey feed_key{};
    std::string copy_path;  // empty: the list is kept in memory only
    std::chrono::milliseconds interval{5000};
    // Past this age of the last page taken the relay fails open (keeps admitting minted
    // tokens) or closed (refuses them until the feed is heard again).
    std::chrono::seconds stale_after{600};
    bool fail_closed = false;
};

// "http://ADDR:PORT" with a literal address, or "https://HOST:PORT" (a name or an address the
// service's certificate is for).
Result<Unit> parse_service_url(std::string_view url, FeedSettings& out);
// A file of one hex line into `out`.
Result<Unit> read_hex_file(const std::string& path, uint8_t* out, size_t n);

// Pure: the status and body of an HTTP/1.1 response read whole.
struct HttpAnswer {
    int status = 0;
    std::string body;
};
Result<HttpAnswer> parse_http_answer(std::string_view bytes);

class FeedReporter {
public:
    // `end_refused` ends the sessions of tokens the rules now refuse; `load` is 0..1.
    FeedReporter(FeedSettings settings, TokenSet tokens, std::function<void()> end_refused, std::function<double()> load);
    ~FeedReporter();

    // Takes the copy on disk into the tokens, then starts reporting.
    Result<Unit> start();
    // One heartbeat saying the relay drains, sent now; then reporting stops.
    void drain_and_stop();

    // For the metrics: seconds since the last page taken, failed heartbeats so far.
    int64_t feed_age_seconds() const;
    uint64_t heartbeat_failures() const { return failures_.load(); }

private:
    void run();
    Result<Unit> beat(bool draining);
    Result<HttpAnswer> post(const std::string& body, const std::string& signature);

    std::unique_ptr<ServiceLink> link_;  // from start()

    FeedSettings settings_;
    TokenSet tokens_;
    std::function<void()> end_refused_;
    std::function<double()> load_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    fleet::FeedCopy copy_;  // the reporting thread's alone (and drain_and_stop's, after it ended)
    std::atomic<int64_t> last_page_at_{0};
    std::atomic<uint64_t> failures_{0};
    int64_t last_ts_ = 0;
    std::string last_failure_;  // the reporting thread's: logged once until it changes or clears
    std::thread thread_;
};

}  // namespace corvane::relay
