// Measures for the fleet: the cost of checking a hello's token (minted beside tokens-file),
// heartbeats the service takes per second, and /v1/pops latency at a steady request rate.
//   fleet_bench hello
//   fleet_bench heartbeats CONFIG URL RELAYS SECONDS   (registers RELAYS relays in CONFIG's store)
//   fleet_bench pops URL RATE SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/minted_token.h"
#include "core/protocol/token_credentials.h"
#include "relay/fleet/heartbeat.h"
#include "relay/token_feed.h"
#include "relay/token_set.h"
#include "service/config.h"
#include "service/fleet_store.h"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// Wall-clock time, for token expiry and heartbeat stamps. Durations use the steady Clock instead,
// which clock adjustments do not move.
int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One request on a fresh connection; the status, or 0.
int request(const std::string& host, uint16_t port, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Takes a dotted IPv4 address only; no name lookup is done, so the host in URL has to be
    // numeric.
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    // Reads until the server closes. This works because the requests built below send "Connection:
    // close", so the end of the stream is the end of the answer.
    std::string got;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    ::close(fd);
    auto answer = relay::parse_http_answer(got);
    // An answer that does not parse gives 0, like a failed connection, and callers count both as
    // not 200.
    return answer ? answer->status : 0;
}

// Average time of one admit call over the given rounds. The successes are counted so that a run
// which timed refusals is reported on stderr.
double ns_per_admit(const relay::TokenSet& set, const core::TokenId& id, int rounds) {
    const auto t0 = Clock::now();
    size_t ok = 0;
    for (int i = 0; i < rounds; ++i) ok += set.admit(id).ok();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;
    if (ok != size_t(rounds)) std::fprintf(stderr, "admission failed\n");
    return ns;
}

// Works wholly in memory, without service or store: one token set holds file tokens, a fleet key
// and revocations, and both kinds of token are timed against it.
int hello() {
    core::FleetKey key{};
    key.fill(7);
    std::string file;
    for (int i = 0; i < 10000; ++i) file += "file-token-" + std::to_string(i) + "\n";
    auto set = relay::TokenSet::parse(file);
    relay::FleetKeyring ring;
    // Generation 1 here has to match the generation in the minted terms below.
    ring.add(1, key);
    set->set_fleet_keys(ring);
    relay::RevokedSet revoked;
    // Revokes serials 100000 to 109999. The minted token has serial 42, so it is checked against a
    // full set and still admitted.
    for (uint32_t i = 0; i < 10000; ++i) revoked.serials.insert(100000 + i);
    set->set_revoked(revoked);
    // Valid for an hour, so it cannot expire during the runs.
    const std::string minted = core::minted_token_text(core::mint_token(key, {0, 1, 5, 42, uint32_t(unix_now() + 3600)}));
    const auto minted_id = core::carrier_credentials(as_bytes(minted)).token_id;
    const auto file_id = core::carrier_credentials(as_bytes(std::string("file-token-77"))).token_id;
    constexpr int kRounds = 200000;
    for (int run = 0; run < 3; ++run) {
        std::printf("run %d: tokens-file token %.0f ns, minted token %.0f ns per hello check "
                    "(10,000 file tokens, 10,000 revocations)\n",
                    run, ns_per_admit(set.value(), file_id, kRounds), ns_per_admit(set.value(), minted_id, kRounds));
    }
    return 0;
}

// Registers the relays directly in the store, then has eight threads post signed heartbeats to the
// service as fast as it answers. CONFIG should be the configuration of the service at URL, since
// the relays' public keys are put in its store.
int heartbeats(const std::string& config_path, const std::string& url, int relays, int seconds) {
    auto config = service::load_service_config(config_path);
    // The comma expression prints the message and then yields 2 as the exit status.
    if (!config) return std::fprintf(stderr, "%s\n", config.error().message.c_str()), 2;
    auto store = service::FleetStore::open(config->fleet.store);
    if (!store) return std::fprintf(stderr, "%s\n", store.error().message.c_str()), 2;
    relay::FeedSettings where;
    if (!relay::parse_service_url(url, where)) return 2;
    // Index i ties a secret key to the relay named "bench" + i; the sending threads rely on that
    // pairing.
    std::vector<fleet::IdentitySecretKey> keys(static_cast<size_t>(relays));
    for (int i = 0; i < relays; ++i) {
        fleet::IdentityPublicKey pub{};
        fleet::make_identity_keys(pub, keys[size_t(i)]);
        (void)store.value()->add_relay({"bench" + std::to_string(i), "Bench", "127.0.0.1:1", fleet::to_hex(pub.data(), pub.size())});
    }
    std::atomic<size_t> done{0}, refused{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    constexpr int kThreads = 8;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Thread t starts at relay t and steps by 8, wrapping around. With 100 relays, thread
            // 0 sends for 0, 8, ... 96 and then 4. RELAYS has to be at least 8, since the first
            // index is used before any wrap.
            for (int i = t; !stop; i = (i + kThreads) % relays) {
                fleet::Heartbeat hb{"bench" + std::to_string(i), unix_now(), "Bench", "127.0.0.1:1", "bench", false, 0.1, 0};
                const std::string body = fleet::encode_heartbeat(hb);
                // The signature covers the same body string that is sent, so the body must not
                // change between signing and sending.
                const std::string text = "POST /v1/fleet/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\nX-Corvane-Signature: " +
                                         fleet::sign_body(body, keys[size_t(i)]) + "\r\nConnection: close\r\n\r\n" + body;
                (request(where.service_host, where.service_port, text) == 200 ? done : refused)++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Threads look at stop between requests, so a request already under way is finished and
    // counted before join returns.
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("%d relays, %d s: %.0f heartbeats/s accepted, %zu refused\n", relays, seconds, double(done) / seconds,
                refused.load());
    return 0;
}

// Sends on a fixed schedule, not as fast as possible, so the latencies belong to a known load.
int pops(const std::string& url, int rate, int seconds) {
    relay::FeedSettings where;
    if (!relay::parse_service_url(url, where)) return 2;
    const std::string text = "GET /v1/pops HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::vector<double> ms;
    std::mutex m;
    std::vector<std::thread> threads;
    constexpr int kThreads = 8;
    const auto start = Clock::now();
    // The time between two requests of one thread. At a rate of 100 it is 80 ms, and eight threads
    // together start a request every 10 ms.
    const auto gap = std::chrono::nanoseconds(1'000'000'000LL * kThreads / rate);
    std::atomic<size_t> failed{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Spreads the threads evenly over one gap: at that rate thread 3 begins 30 ms after
            // start.
            auto next = start + gap * t / kThreads;
            while (next < start + std::chrono::seconds(seconds)) {
                std::this_thread::sleep_until(next);
                const auto t0 = Clock::now();
                if (request(where.service_host, where.service_port, text) != 200) ++failed;
                const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                // Locked after the time is taken, so waiting for the other threads is not part of
                // the latency.
                std::lock_guard lock(m);
                ms.push_back(took);
                // Counts from the planned time, not from the answer. After a slow answer the next
                // sleep returns at once, until the thread has caught up.
                next += gap;
            }
        });
    }
    for (auto& t : threads) t.join();
    std::sort(ms.begin(), ms.end());
    // Expects ms to be sorted. The index is rounded down: with 1000 samples p50 is index 499 and
    // p99 is index 989.
    const auto at = [&](double q) { return ms.empty() ? 0 : ms[size_t(q * double(ms.size() - 1))]; };
    std::printf("%zu requests at %d/s: p50 %.2f ms, p99 %.2f ms, max %.2f ms, %zu failed\n", ms.size(), rate, at(0.5),
                at(0.99), ms.empty() ? 0 : ms.back(), failed.load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    // Each mode needs its exact number of arguments; anything else falls through to the usage text
    // and status 2.
    if (a.size() == 1 && a[0] == "hello") return hello();
    if (a.size() == 5 && a[0] == "heartbeats") return heartbeats(a[1], a[2], std::stoi(a[3]), std::stoi(a[4]));
    if (a.size() == 4 && a[0] == "pops") return pops(a[1], std::stoi(a[2]), std::stoi(a[3]));
    std::fputs("usage: fleet_bench hello | heartbeats CONFIG URL RELAYS SECONDS | pops URL RATE SECONDS\n", stderr);
    return 2;
}
