// The relay under honest load, then under the same load with hostile clients beside it, in one
// run: honest sessions of one carrier each move data both ways on every stream through a real
// relay process to a local origin; after phase A, hostile clients start looping attacks on the
// relay's budgets (phase B). Prints, for both phases, the honest throughput and the relay's
// RSS peak, descriptor peak and CPU per GiB moved, read from /proc/<relay pid>, and the ratio
// of the throughputs (B/A; the relay's aim is at least 0.90). The relay serves QUIC as well
// (a throw-away certificate), for the QUIC attacks and a probe timing a QUIC member's login.
//
//   relay_load_bench [--relay PATH] [--quick] [--sessions N] [--streams N] [--hostile N]
//                    [--seconds N] [--threads N] [--download-only] [--relay-arg ARG]...
//                    [--attacks empty,deflate,sessions,hellos,stalled,quic-silent,quic-streams]
//                    [--split-cpus] [--rounds N]
//
// --rounds N measures N pairs of phases (A, then B with fresh hostile clients, a pause
// between pairs for the relay to let go of what the attack held) and prints each pair's ratio
// and their median: on a machine whose load drifts, one pair is not a figure.
//
// --split-cpus runs the relay on CPU 0 and everything else (honest and hostile clients, the
// origin) on the others, as when the relay has a machine of its own: the ratio then shows how
// the relay shares its own CPU, not how its clients crowd it on a shared one.
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hostile_clients.h"
#include "honest_load.h"
#include "join_times.h"
#include "quic_clients.h"
#include "load_origin.h"
#include "relay_harness.h"
#include "../tests/quic/test_certs.h"

using namespace corvane::bench;
using namespace std::chrono_literals;

namespace {

struct Settings {
    std::string relay = "build/bin/corvane-relay";
    size_t sessions = 1000;
    size_t streams = 10;
    size_t hostile = 50;
    int seconds = 25;      // each measured phase
    int warmup = 5;        // before phase A, and after the hostile clients start
    unsigned threads = 2;  // honest client threads
    bool upload = true;
    bool split_cpus = false;
    int rounds = 1;
    std::vector<std::string> relay_args;
    std::vector<Attack> attacks{Attack::EmptyFrames,   Attack::DeflateBombs, Attack::SessionsPerToken,
                                Attack::HalfHellos,    Attack::StalledFrames, Attack::QuicSilent,
                                Attack::QuicStreamsFirst};
};

// Descriptors one hostile client of each kind can make the relay hold at most, and holds
// itself (carriers cost the relay three, target connections one).
// QUIC clients cost the relay no descriptor of their own (one UDP socket serves them all).
constexpr size_t kHostileRelayFds[kAttackKinds] = {3 + 20, 3 + 20, 64 * 3, 64 * 3, 20 * 3, 0, 0};
constexpr size_t kHostileOwnFds[kAttackKinds] = {1 + 20, 1 + 20, 100, 100, 20, 500, 1};

size_t soft_fd_limit() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(rl.rlim_cur);
}

// The relay's default ceiling, as it computes it from the same limit.
size_t relay_ceiling(size_t limit) {
    size_t margin = std::max<size_t>(64, limit / 10);
    return limit > margin ? limit - margin : limit / 2;
}

struct FdPlan {
    size_t relay = 0;  // against the relay's ceiling
    size_t own = 0;    // this process: honest carriers, origin side of every stream, hostile clients
};

FdPlan plan(const Settings& s) {
    FdPlan p;
    p.relay = s.sessions * (3 + s.streams);
    p.own = 64 + s.sessions * (1 + s.streams);
    for (size_t i = 0; i < s.hostile; ++i) {
        size_t kind = size_t(s.attacks[i % s.attacks.size()]);
        p.relay += kHostileRelayFds[kind];
        p.own += kHostileOwnFds[kind];
    }
    return p;
}

// Fewer sessions until both processes fit their limits, saying why.
void fit_descriptors(Settings& s) {
    const size_t limit = soft_fd_limit(), ceiling = relay_ceiling(limit);
    FdPlan p = plan(s);
    std::printf("descriptors planned: relay %zu of its ceiling %zu, this process %zu of %zu (open-files limit)\n",
                p.relay, ceiling, p.own, limit);
    if (p.relay <= ceiling && p.own <= limit) return;
    size_t asked = s.sessions;
    while (s.sessions > 1 && (plan(s).relay > ceiling || plan(s).own > limit)) --s.sessions;
    std::printf("scaled down: %zu sessions do not fit the open-files limit of %zu; running %zu sessions\n", asked,
                limit, s.sessions);
}

// A comma-separated list of attack names; exits with a usage error on an unknown one.
std::vector<Attack> parse_attacks(const std::string& list) {
    std::vector<Attack> out;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        auto attack = attack_from_flag(name);
        if (!attack) {
            std::fprintf(stderr,
                         "unknown attack '%s' (empty, deflate, sessions, hellos, stalled, quic-silent, "
                         "quic-streams)\n",
                         name.c_str());
            std::exit(2);
        }
        out.push_back(*attack);
    }
    if (out.empty()) {
        std::fprintf(stderr, "--attacks needs at least one attack\n");
        std::exit(2);
    }
    return out;
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--quick") {
            s.sessions = 100;
            s.hostile = 10;
            s.seconds = 5;
            s.warmup = 2;
        } else if (a == "--relay") s.relay = value();
        else if (a == "--sessions") s.sessions = std::stoul(value());
        else if (a == "--streams") s.streams = std::stoul(value());
        else if (a == "--hostile") s.hostile = std::stoul(value());
        else if (a == "--seconds") s.seconds = std::stoi(value());
        else if (a == "--threads") s.threads = unsigned(std::stoul(value()));
        else if (a == "--relay-arg") s.relay_args.push_back(value());
        else if (a == "--download-only") s.upload = false;
        else if (a == "--split-cpus") s.split_cpus = true;
        else if (a == "--rounds") s.rounds = std::max(1, std::stoi(value()));
        else if (a == "--attacks") s.attacks = parse_attacks(value());
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            std::exit(2);
        }
    }
    return s;
}

// Pages of TCP buffers the host holds now (both ends of every loopback connection).
size_t tcp_memory_pages() {
    std::ifstream in("/proc/net/sockstat");
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find(" mem ");
        if (line.rfind("TCP:", 0) == 0 && at != std::string::npos) return std::stoul(line.substr(at + 5));
    }
    return 0;
}

// The host's thresholds for TCP buffer memory, pages: pressure starts, and the hard limit.
std::pair<size_t, size_t> tcp_memory_limits() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
    size_t low = 0, pressure = 0, high = 0;
    in >> low >> pressure >> high;
    return {pressure, high};
}

// The relay's peaks (and the host's TCP memory) while a phase runs, sampled every 250 ms.
class PeakSampler {
public:
    explicit PeakSampler(const RelayProcess& relay) : relay_(relay), thread_([this] { run(); }) {}
    ~PeakSampler() {
        stop_ = true;
        thread_.join();
    }
    struct Peaks {
        double rss_mib = 0;
        size_t descriptors = 0;
        size_t tcp_pages = 0;
    };
    // Starts a new phase; returns the peaks of the one before.
    Peaks next_phase() {
        std::lock_guard lock(m_);
        Peaks out = peaks_;
        peaks_ = {};
        return out;
    }

private:
    void run() {
        while (!stop_) {
            double rss = relay_.rss_mib();
            size_t fds = relay_.descriptors();
            size_t tcp = tcp_memory_pages();
            {
                std::lock_guard lock(m_);
                peaks_.rss_mib = std::max(peaks_.rss_mib, rss);
                peaks_.descriptors = std::max(peaks_.descriptors, fds);
                peaks_.tcp_pages = std::max(peaks_.tcp_pages, tcp);
            }
            std::this_thread::sleep_for(250ms);
        }
    }
    const RelayProcess& relay_;
    std::mutex m_;
    Peaks peaks_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A new honest client every 500 ms: how long until the relay greets it (its nonce) and
// until its session is made (the relay's first frame), or a failure when either takes 5 s.
class JoinProbe {
public:
    JoinProbe(uint16_t port, std::string token) : port_(port), token_(std::move(token)), thread_([this] { run(); }) {}
    ~JoinProbe() {
        stop_ = true;
        thread_.join();
    }
    struct Figures : JoinSummary {
        double nonce_median_ms = 0;  // of those, until the nonce came
    };
    // The figures since the last call.
    Figures next_phase() {
        std::lock_guard lock(m_);
        Figures f;
        static_cast<JoinSummary&>(f) = times_.take();
        f.nonce_median_ms = nonce_times_.take().median_ms;
        return f;
    }

private:
    void run() {
        while (!stop_) {
            auto t0 = std::chrono::steady_clock::now();
            bool ok = false;
            auto since = [&t0] {
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            };
            double nonce_ms = 0;
            try {
                BlockingCarrier c(port_, token_, new_session_id(), "127.0.0.1", 5000);
                nonce_ms = since();
                ok = c.flush() && c.told_new_session(5000);
            } catch (const std::exception&) {
            }
            double ms = since();
            {
                std::lock_guard lock(m_);
                if (ok) {
                    times_.add(ms);
                    nonce_times_.add(nonce_ms);
                } else {
                    times_.fail();
                }
            }
            std::this_thread::sleep_for(500ms);
        }
    }
    uint16_t port_;
    std::string token_;
    std::mutex m_;
    JoinTimes times_, nonce_times_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct PhaseFigures {
    double seconds = 0;
    uint64_t down = 0, up = 0;
    double relay_cpu = 0;
    double rss_peak = 0;
    size_t fds_peak = 0;
    size_t tcp_pages_peak = 0;
    uint64_t resets = 0, lost = 0;
    JoinProbe::Figures join;
    JoinSummary quic_join;

    double mb_per_s() const { return double(down + up) / 1e6 / seconds; }
    double cpu_per_gib() const { return relay_cpu / (double(down + up) / double(1u << 30)); }
};

// Runs one measured phase of the given length.
PhaseFigures measure(const RelayProcess& relay, const HonestLoad& honest, PeakSampler& peaks, JoinProbe& joins,
                     QuicJoinProbe* quic_joins, int seconds) {
    const auto& c = honest.counters();
    PhaseFigures f;
    peaks.next_phase();
    joins.next_phase();
    if (quic_joins) quic_joins->next_phase();
    uint64_t down0 = c.down_bytes, up0 = c.up_bytes, resets0 = c.streams_reset, lost0 = c.carriers_lost;
    double cpu0 = relay.cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.relay_cpu = relay.cpu_seconds() - cpu0;
    f.down = c.down_bytes - down0;
    f.up = c.up_bytes - up0;
    f.resets = c.streams_reset - resets0;
    f.lost = c.carriers_lost - lost0;
    auto p = peaks.next_phase();
    f.rss_peak = p.rss_mib;
    f.fds_peak = p.descriptors;
    f.tcp_pages_peak = p.tcp_pages;
    f.join = joins.next_phase();
    if (quic_joins) f.quic_join = quic_joins->next_phase();
    return f;
}

void print_row(const char* name, const PhaseFigures& f) {
    std::printf("| %-26s | %8.1f | %7.1f | %7.1f | %8.1f | %7zu | %7.2f | %6.0f %% | %6llu | %5llu | %.0f / %.0f ms "
                "(nonce %.0f), %zu of %zu failed |\n",
                name, f.mb_per_s(), double(f.down) / 1e6 / f.seconds, double(f.up) / 1e6 / f.seconds, f.rss_peak,
                f.fds_peak, f.cpu_per_gib(), 100 * f.relay_cpu / f.seconds, (unsigned long long)f.resets,
                (unsigned long long)f.lost, f.join.median_ms, f.join.max_ms, f.join.nonce_median_ms, f.join.failed,
                f.join.tries);
}

// The relay's own load line (refusals by reason), asked for with SIGUSR1.
std::string relay_load_line(const RelayProcess& relay) {
    ::kill(relay.pid(), SIGUSR1);
    std::this_thread::sleep_for(300ms);
    std::ifstream in(relay.log_path());
    std::string line, last;
    while (std::getline(in, line))
        if (line.find("load:") != std::string::npos) last = line;
    return last;
}

std::vector<std::string> make_tokens(const char* prefix, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i) + "-0123456789abcdef");
    return out;
}

// Moves this process (and what it starts from now on) to CPUs [first, last]; false if it cannot.
bool run_on_cpus(unsigned first, unsigned last) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned c = first; c <= last; ++c) CPU_SET(c, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Settings s = parse(argc, argv);
    s.hostile = std::min<size_t>(s.hostile, 250);  // one loopback address each, 127.0.1.1 on
    std::printf("relay: %s, %zu sessions x %zu streams, %zu hostile clients, %d s per phase, %u CPUs\n",
                s.relay.c_str(), s.sessions, s.streams, s.hostile, s.seconds, std::thread::hardware_concurrency());
    fit_descriptors(s);

    auto honest_tokens = make_tokens("honest-", s.sessions);
    auto hostile_tokens = make_tokens("hostile-", s.hostile);
    const std::string probe_token = "probe-0123456789abcdef";
    std::vector<std::string> all = honest_tokens;
    all.push_back(probe_token);
    all.insert(all.end(), hostile_tokens.begin(), hostile_tokens.end());
    const unsigned cpus = std::thread::hardware_concurrency();
    if (s.split_cpus && (cpus < 2 || !run_on_cpus(0, 0))) {
        std::fprintf(stderr, "--split-cpus needs at least 2 CPUs this process may use\n");
        return 2;
    }
    // The relay serves QUIC too, with a throw-away certificate, so the QUIC attacks reach it.
    std::unique_ptr<corvane::test::TestCertDir> certs;
    corvane::test::TestCa ca;
    std::vector<std::string> relay_args = s.relay_args;
    try {
        certs = std::make_unique<corvane::test::TestCertDir>();
        ca = certs->make_ca("load-ca");
        auto cert = certs->make_server_cert(ca, "relay.test");
        relay_args.insert(relay_args.end(), {"--cert", cert.cert, "--key", cert.key});
    } catch (const std::exception& e) {
        certs.reset();
        std::printf("no QUIC side (%s): the QUIC attacks only wait\n", e.what());
    }
    RelayProcess relay(s.relay, all, relay_args);  // inherits CPU 0 when split
    if (s.split_cpus) {
        run_on_cpus(1, cpus - 1);
        std::printf("relay on CPU 0, clients and origin on CPUs 1-%u\n", cpus - 1);
    }
    LoadOrigin origin;

    HonestLoadConfig honest_config{relay.port(), origin.duplex_port(), honest_tokens, s.streams, s.threads};
    honest_config.upload = s.upload;
    HonestLoad honest(honest_config);
    auto t0 = std::chrono::steady_clock::now();
    size_t connected = honest.connect();
    std::printf("honest sessions connected: %zu in %.1f s; origin connections %zu\n", connected,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), origin.connections());
    std::fflush(stdout);

    PeakSampler peaks(relay);
    JoinProbe joins(relay.port(), probe_token);
    std::unique_ptr<QuicClients> quic;
    std::unique_ptr<QuicJoinProbe> quic_joins;
    if (certs) {
        quic = std::make_unique<QuicClients>(relay.port(), ca.cert, "relay.test");
        quic_joins = std::make_unique<QuicJoinProbe>(*quic, probe_token);
    }
    // Each round: phase A, then phase B with hostile clients started afresh. The pause before
    // A is the warm-up the first time, and the relay letting go of the last attack after that.
    std::vector<std::pair<PhaseFigures, PhaseFigures>> rounds;
    std::unique_ptr<HostileClients> hostile;  // the first round's, for its tallies
    std::string load_line;                    // the relay's, at the end of the first phase B
    for (int r = 0; r < s.rounds; ++r) {
        std::this_thread::sleep_for(std::chrono::seconds(s.warmup));
        PhaseFigures ra = measure(relay, honest, peaks, joins, quic_joins.get(), s.seconds);
        if (r == 0) std::printf("phase A done: %.1f MB/s\n", ra.mb_per_s());
        std::fflush(stdout);
        auto clients = std::make_unique<HostileClients>(
            HostileConfig{relay.port(), origin.sink_port(), hostile_tokens, s.attacks, quic.get()});
        clients->start();
        std::this_thread::sleep_for(std::chrono::seconds(s.warmup));
        PhaseFigures rb = measure(relay, honest, peaks, joins, quic_joins.get(), s.seconds);
        if (r == 0) load_line = relay_load_line(relay);
        clients->stop();
        if (r == 0) hostile = std::move(clients);
        rounds.emplace_back(ra, rb);
        if (s.rounds > 1) std::printf("round %d done: B/A %.2f\n", r + 1, rb.mb_per_s() / ra.mb_per_s());
        std::fflush(stdout);
    }
    const PhaseFigures& a = rounds.front().first;
    const PhaseFigures& b = rounds.front().second;
    double hostile_cpu = hostile->cpu_seconds();
    quic_joins.reset();
    honest.stop();

    std::printf("\n| phase | honest MB/s | down | up | relay RSS peak MiB | descriptors peak | relay CPU s/GiB "
                "| relay CPU | honest streams reset | carriers lost | new client joins (median / max) |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    print_row("A: honest only", a);
    print_row("B: honest + hostile", b);
    double ratio = b.mb_per_s() / a.mb_per_s();
    auto share = [](uint64_t b, uint64_t a) { return a ? std::to_string(double(b) / double(a)).substr(0, 4) : "-"; };
    std::printf("| **B / A** | **%.2f** | %s | %s | %.2f | %.2f | %.2f | | | | |\n", ratio, share(b.down, a.down).c_str(),
                share(b.up, a.up).c_str(), b.rss_peak / a.rss_peak,
                double(b.fds_peak) / double(std::max<size_t>(1, a.fds_peak)), b.cpu_per_gib() / a.cpu_per_gib());
    if (rounds.size() > 1) {
        std::printf("\n| round | A MB/s | B MB/s | B/A | relay CPU s/GiB A | B |\n|---:|---:|---:|---:|---:|---:|\n");
        std::vector<double> ratios;
        for (size_t r = 0; r < rounds.size(); ++r) {
            const auto& [ra, rb] = rounds[r];
            ratios.push_back(rb.mb_per_s() / ra.mb_per_s());
            std::printf("| %zu | %.1f | %.1f | %.2f | %.2f | %.2f |\n", r + 1, ra.mb_per_s(), rb.mb_per_s(),
                        ratios.back(), ra.cpu_per_gib(), rb.cpu_per_gib());
        }
        std::sort(ratios.begin(), ratios.end());
        size_t n = ratios.size();
        ratio = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
        std::printf("median B/A over %zu rounds: %.2f (the tables above and below are round 1)\n", n, ratio);
    }
    std::printf("\nthroughput goal B/A >= 0.90: %s\n", ratio >= 0.90 ? "met" : "NOT met");
    auto [pressure, hard] = tcp_memory_limits();
    std::printf("host TCP buffer memory, peak pages: A %zu, B %zu (pressure from %zu, hard limit %zu)\n",
                a.tcp_pages_peak, b.tcp_pages_peak, pressure, hard);
    if (quic) {
        for (auto [name, f] : {std::pair{"A", a.quic_join}, std::pair{"B", b.quic_join}})
            std::printf("new QUIC member joins (connect + login), %s: %.0f / %.0f ms (median / max), %zu of %zu failed\n",
                        name, f.median_ms, f.max_ms, f.failed, f.tries);
    }
    std::printf("hostile clients (phase B and its warm-up, %.1f CPU-seconds of their own threads):\n", hostile_cpu);
    for (size_t k = 0; k < kAttackKinds; ++k) {
        const auto& t = hostile->tally(Attack(k));
        std::printf("  %-30s tried %8llu  let in %8llu\n", attack_name(Attack(k)),
                    (unsigned long long)t.tried.load(), (unsigned long long)t.admitted.load());
    }
    std::printf("relay at the end of phase B:\n  %s\n", load_line.c_str());
    return ratio >= 0.90 ? 0 : 1;
}
