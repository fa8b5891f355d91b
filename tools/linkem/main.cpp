// linkem: emulated link between the "cabin" and "ground" network namespaces.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "linkem/forwarder.h"
#include "linkem/netns.h"
#include "linkem/options.h"

using namespace corvane;
using namespace corvane::linkem;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Status 1 marks a failure while carrying out a command; main returns 2 for a command line it
// cannot parse.
int fail(const Error& e) {
    std::fprintf(stderr, "linkem: error: %s\n", e.message.c_str());
    return 1;
}

int cmd_profiles() {
    // Loss is stored as a fraction, so 0.005 prints as 0.5 %.
    for (const auto& p : builtin_profiles())
        std::printf("%-8s RTT %g ms, loss %g %%, down %g Mbit/s, up %g Mbit/s, jitter %g ms, queue %g ms\n",
                    p.name.c_str(), p.rtt_ms, p.loss * 100, p.down_mbit, p.up_mbit, p.jitter_ms, p.queue_ms);
    return 0;
}

// One failed deletion sets rc but does not end the loop, so the other namespace is still tried. A
// namespace that is already gone is not an error, so running the command twice succeeds.
int cmd_down(const Options& o) {
    if (geteuid() != 0) return fail(make_error(ErrorCategory::Config, "must run as root to delete namespaces"));
    int rc = 0;
    for (const auto& ns : {o.cabin_ns, o.ground_ns}) {
        auto r = delete_netns(ns);
        if (!r) {
            std::fprintf(stderr, "linkem: error: %s\n", r.error().message.c_str());
            rc = 1;
        } else {
            std::printf("linkem: namespace %s %s\n", ns.c_str(), *r ? "deleted" : "was not present");
        }
    }
    return rc;
}

// The namespaces must exist before a TUN can be opened in them, and both devices must be open
// before configure_tun names them to ip. The namespaces outlive this process, even after an early
// failure; cmd_down removes them.
int cmd_up(const Options& o) {
    if (geteuid() != 0) return fail(make_error(ErrorCategory::Config, "must run as root (namespaces and TUN devices)"));
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return fail(make_error(ErrorCategory::Io, "/dev/net/tun is missing or not accessible"));

    for (const auto& ns : {o.cabin_ns, o.ground_ns}) {
        auto r = ensure_netns(ns);
        if (!r) return fail(r.error());
        std::printf("linkem: namespace %s %s\n", ns.c_str(), *r ? "created" : "joined");
    }
    auto cabin_tun = open_tun_in(o.cabin_ns, o.device);
    if (!cabin_tun) return fail(cabin_tun.error());
    auto ground_tun = open_tun_in(o.ground_ns, o.device);
    if (!ground_tun) return fail(ground_tun.error());
    // The two calls swap local and peer, so each side gets a route to the other.
    if (auto r = configure_tun(o.cabin_ns, o.device, o.cabin_addr, o.ground_addr); !r) return fail(r.error());
    if (auto r = configure_tun(o.ground_ns, o.device, o.ground_addr, o.cabin_addr); !r) return fail(r.error());

    // random_device yields 32 bits a call, so two draws fill the 64-bit seed. The seed is printed
    // below so that a later run can be given the same one.
    uint64_t seed = o.seed ? *o.seed : (uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();
    auto down = direction_settings(o.link, Direction::Down, o.reorder);
    auto up = direction_settings(o.link, Direction::Up, o.reorder);
    std::printf("linkem: profile %s, seed %llu\n", o.link.name.c_str(), (unsigned long long)seed);
    std::printf("linkem: cabin %s %s <-> ground %s %s on %s\n", o.cabin_ns.c_str(), o.cabin_addr.c_str(),
                o.ground_ns.c_str(), o.ground_addr.c_str(), o.device.c_str());
    std::printf("linkem: down (ground->cabin): %s\n", describe(down).c_str());
    std::printf("linkem: up (cabin->ground): %s\n", describe(up).c_str());
    std::printf("linkem: tcp congestion control: cabin %s, ground %s\n", tcp_congestion_control(o.cabin_ns).c_str(),
                tcp_congestion_control(o.ground_ns).c_str());

    // Stop signals stay blocked except inside ppoll, so none is lost between checks.
    sigset_t stop_set, wait_mask;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    // wait_mask receives the mask from before the block. Removing both signals from it lets ppoll
    // admit them even if this process was started with them blocked.
    sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Forwarder fw(std::move(*cabin_tun), std::move(*ground_tun), down, up, seed);
    std::printf("linkem: ready\n");
    // stdout is fully buffered when it is a pipe or file, so without the flush a script waiting
    // for the ready line would not see it.
    std::fflush(stdout);
    // Returns on a stop signal or an I/O error. The counters are printed in both cases, before the
    // result decides the exit status.
    auto r = fw.run(&g_stop, wait_mask);
    std::printf("linkem: %s\n", format_counters("down", fw.down_counters()).c_str());
    std::printf("linkem: %s\n", format_counters("up", fw.up_counters()).c_str());
    std::fflush(stdout);
    if (!r) return fail(r.error());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto o = parse_options(args);
    if (!o) {
        std::fprintf(stderr, "linkem: error: %s\nTry 'linkem --help'.\n", o.error().message.c_str());
        return 2;
    }
    switch (o->command) {
        case Command::Help: std::fputs(help_text().c_str(), stdout); return 0;
        case Command::Version: std::printf("linkem %s\n", CORVANE_VERSION); return 0;
        case Command::Profiles: return cmd_profiles();
        case Command::Down: return cmd_down(*o);
        case Command::Up: return cmd_up(*o);
    }
    // Reached only if command holds a value outside the cases above.
    return 2;
}
