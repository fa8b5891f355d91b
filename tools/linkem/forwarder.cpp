/*
 * Moves packets between two TUN descriptors on one thread, giving each direction a Path that pairs
 * a link model with the payloads it is delaying. The model sees only sizes and times: read_from
 * stores accepted bytes under the id the model returns, and release_ready looks them up by that id
 * when they fall due. run alternates between releasing, sleeping and reading. Both directions
 * share buf_, ready_ and spare_, so work on one Path must be done with them before the other is
 * handled.
 */
#include "linkem/forwarder.h"

#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane::linkem {

namespace {
// splitmix64: distinct, well-mixed streams for the two directions from one seed.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}
constexpr size_t kMaxPacket = 65536;
constexpr int kReadBatch = 256;  // bound one direction's turn so the other is not starved
}  // namespace

Nanos monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos(int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

// mix is one-to-one and ~seed never equals seed, so the two models get different generator seeds
// from one number. The Paths hold raw descriptor numbers, while cabin_ and ground_ keep ownership.
Forwarder::Forwarder(Fd cabin_tun, Fd ground_tun, const DirectionSettings& down, const DirectionSettings& up,
                     uint64_t seed)
    : cabin_(std::move(cabin_tun)), ground_(std::move(ground_tun)), down_(down, mix(seed)), up_(up, mix(~seed)),
      buf_(kMaxPacket) {
    down_.from = ground_.get();
    down_.to = cabin_.get();
    up_.from = cabin_.get();
    up_.to = ground_.get();
}

Result<Unit> Forwarder::read_from(Path& p) {
    for (int i = 0; i < kReadBatch; ++i) {
        ssize_t n = ::read(p.from, buf_.data(), buf_.size());
        if (n < 0) {
            // EAGAIN means the device is drained. Stopping on EINTR loses nothing, since the next
            // ppoll reports a packet that is still waiting.
            if (errno == EAGAIN || errno == EINTR) return Unit{};
            return make_error(ErrorCategory::Io, std::string("read from TUN: ") + std::strerror(errno));
        }
        if (n == 0) return Unit{};
        PushResult r = p.model.push(size_t(n), monotonic_now());
        // A rejected packet's bytes stay in buf_ until the next read overwrites them; only
        // accepted ones are copied.
        if (r.verdict != Verdict::Accepted) continue;
        std::vector<uint8_t> payload;
        if (!spare_.empty()) {
            payload = std::move(spare_.back());
            spare_.pop_back();
        }
        payload.assign(buf_.data(), buf_.data() + n);
        p.in_flight.emplace(r.id, std::move(payload));
    }
    return Unit{};
}

void Forwarder::release_ready(Path& p, Nanos now) {
    ready_.clear();
    p.model.pop_ready(now, ready_);
    for (const auto& d : ready_) {
        auto it = p.in_flight.find(d.id);
        if (it == p.in_flight.end()) continue;
        // The model has already counted this packet as out, so a failed write shows in both
        // packets_out and write_errors.
        if (::write(p.to, it->second.data(), it->second.size()) < 0) p.write_errors++;
        // Keeps the allocation for read_from to reuse; once the pool holds 4096 buffers, the erase
        // below frees it instead.
        if (spare_.size() < 4096) spare_.push_back(std::move(it->second));
        p.in_flight.erase(it);
    }
}

Result<Unit> Forwarder::run(const volatile std::sig_atomic_t* stop, const sigset_t& wait_mask) {
    // Default timer slack (50 us) would blur release times; ask for the tightest.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    pollfd fds[2] = {{down_.from, POLLIN, 0}, {up_.from, POLLIN, 0}};
    while (!*stop) {
        Nanos now = monotonic_now();
        release_ready(down_, now);
        release_ready(up_, now);

        std::optional<Nanos> next;
        for (Path* p : {&down_, &up_})
            if (auto r = p->model.next_release()) next = next ? std::min(*next, *r) : *r;
        timespec ts{}, *timeout = nullptr;
        if (next) {
            // A release that is already due gives a negative difference, which ppoll would reject,
            // so it becomes 0. A wait of 1,500,000,000 ns splits into 1 s and 500,000,000 ns. With
            // nothing in flight, timeout stays null and ppoll sleeps until input or a signal.
            int64_t wait = std::max<int64_t>(0, (*next - monotonic_now()).count());
            ts.tv_sec = wait / 1'000'000'000;
            ts.tv_nsec = wait % 1'000'000'000;
            timeout = &ts;
        }
        int n = ::ppoll(fds, 2, timeout, &wait_mask);
        if (n < 0) {
            // A stop signal lands here after its handler has run, and the loop condition then sees
            // *stop.
            if (errno == EINTR) continue;
            return make_error(ErrorCategory::Io, std::string("ppoll: ") + std::strerror(errno));
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLERR | POLLNVAL))
                return make_error(ErrorCategory::Io, "TUN device closed or failed");
            if (fds[i].revents & POLLIN)
                if (auto r = read_from(i == 0 ? down_ : up_); !r) return r;
        }
    }
    return Unit{};
}

std::string format_counters(const char* label, const ForwardCounters& c) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%s: in %llu packets / %llu bytes, out %llu packets / %llu bytes, dropped by loss %llu, "
                  "dropped by queue %llu, write errors %llu",
                  label, (unsigned long long)c.link.packets_in, (unsigned long long)c.link.bytes_in,
                  (unsigned long long)c.link.packets_out, (unsigned long long)c.link.bytes_out,
                  (unsigned long long)c.link.lost, (unsigned long long)c.link.queue_dropped,
                  (unsigned long long)c.write_errors);
    return buf;
}

}  // namespace corvane::linkem
