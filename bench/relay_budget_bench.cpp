// The relay under the attacks its budgets answer: each phase starts a fresh relay process
// (the binary given, default flags), attacks it from this process and prints the relay's
// peak and current RSS and its descriptors beside the budget that bounds them.
//
//   relay_budget_bench [--relay PATH] [--phase empty|deflate|sessions|hellos|killed|honest]
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/frame.h"
#include "relay_harness.h"
#include "support/loopback.h"

using namespace corvane;
using namespace corvane::bench;
using namespace std::chrono_literals;

namespace {

// Each phase's relay accepts just this token, so all of a phase's sessions count against one
// token's limits.
constexpr const char* kToken = "bench-token-0123456789abcdef";

// A local origin: a thread per connection running `handler`; counts connections open.
class Origin {
public:
    // listen_loopback fills port_, so port() is valid once the constructor returns. The accept
    // thread and the connection threads are detached and keep using this object, which is why the
    // phases hold their origins as statics that outlive the call.
    explicit Origin(std::function<void(int)> handler) : handler_(std::move(handler)) {
        lfd_ = testing::listen_loopback(port_, 512);
        std::thread([this] {
            while (true) {
                int fd = ::accept(lfd_, nullptr, nullptr);
                if (fd < 0) return;
                std::thread([this, fd] {
                    // The count rises before the handler runs and falls after the close, so open()
                    // covers connections whose handler is still blocked. Handlers must not close
                    // fd themselves; this thread does.
                    open_.fetch_add(1);
                    handler_(fd);
                    ::close(fd);
                    open_.fetch_sub(1);
                }).detach();
            }
        }).detach();
    }
    uint16_t port() const { return port_; }
    int open() const { return open_.load(); }

private:
    std::function<void(int)> handler_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> open_{0};
};

void sink(int fd) {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

// The send blocks once the reader stops taking data, so an unread connection stays open and
// counted until the other end closes it.
void flood(int fd) {
    std::vector<char> chunk(65536, 'x');
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
}

// The figures are read from the live process during the call, so report before the relay leaves
// scope. The peak covers the whole phase because each phase has a process of its own.
void report(const char* phase, const RelayProcess& relay, const char* budget, const std::string& extra) {
    double hwm = relay.peak_rss_mib(), cur = relay.rss_mib();
    std::printf("%-34s peak %8.1f MiB  now %8.1f MiB  descriptors %6zu  %s | budget: %s\n", phase, hwm, cur,
                relay.descriptors(), extra.c_str(), budget);
    std::fflush(stdout);
}

void empty_frames(const std::string& bin) {
    RelayProcess relay(bin, {kToken});
    static Origin origin(sink);
    BlockingCarrier c(relay.port(), kToken, new_session_id());
    c.queue(core::Frame::open(1, "127.0.0.1", origin.port(), true));
    size_t sent = 0;
    // Numbering starts at 1 and 0 is never sent, so the frames stay out of order. They carry no
    // data, which leaves the relay's bookkeeping per chunk as the cost being measured.
    for (uint32_t seq = 1; seq <= 2'000'000; ++seq) {
        c.queue(core::Frame::data_raw(1, seq, {}));
        // Writing in batches keeps the local buffer small. Only whole batches that were written
        // count: if the write fails in the batch 300,001 to 310,000, sent stays at 300,000.
        if (seq % 10'000 == 0) {
            if (!c.flush()) break;
            sent = seq;
        }
    }
    // Leaves the relay time to work through what still sits in the socket buffers before its
    // memory is read.
    std::this_thread::sleep_for(1s);
    report("2M empty out-of-order DATA", relay, "64 MiB per stream, counted with 96 B per chunk",
           "frames taken " + std::to_string(sent));
}

void deflate_frames(const std::string& bin) {
    RelayProcess relay(bin, {kToken});
    static Origin origin(sink);
    BlockingCarrier c(relay.port(), kToken, new_session_id());
    // A mebibyte of zeros packs very small. It is compressed once and reused in all 200 frames,
    // which would come to 200 MiB if every one were inflated in full.
    Bytes plain(1 << 20, 0), packed;
    core::deflate_level1(ByteView(plain), packed);
    size_t wire = 0;
    for (uint32_t id = 1; id <= 20; ++id) {
        c.queue(core::Frame::open(id, "127.0.0.1", origin.port(), true));
        for (uint32_t seq = 1; seq <= 10; ++seq) {
            core::Frame f{core::kDataDeflate, id, {}};
            // The payload is a 4-byte sequence number followed by the compressed body; the number
            // itself stays uncompressed.
            put_u32(f.payload, seq);
            f.payload.insert(f.payload.end(), packed.begin(), packed.end());
            wire += f.wire_size();
            c.queue(f);
        }
    }
    c.flush();
    std::this_thread::sleep_for(1s);
    report("20x10 DATA_DEFLATE of 1 MiB each", relay, "inflate to 65,531 B at most, else reset",
           std::to_string(wire / 1024) + " KiB sent");
}

void sessions(const std::string& bin) {
    RelayProcess relay(bin, {kToken});
    // Keeps every carrier connected until the report, so earlier sessions still hold their places
    // while later ones try.
    std::vector<std::unique_ptr<BlockingCarrier>> all;
    size_t accepted = 0;
    for (int i = 0; i < 500; ++i) {
        auto c = std::make_unique<BlockingCarrier>(relay.port(), kToken, new_session_id());
        c->flush();
        // Adds 1 when the first frame is the new-session notice, and 0 when the relay closes the
        // carrier or stays silent for the default 2 s.
        accepted += c->told_new_session();
        all.push_back(std::move(c));
    }
    report("500 sessions, one token", relay, "64 sessions per token",
           "sessions accepted " + std::to_string(accepted));
}

void half_hellos(const std::string& bin) {
    RelayProcess relay(bin, {kToken});
    std::vector<int> fds;
    size_t greeted = 0;
    for (int i = 0; i < 2000; ++i) {
        int fd = testing::connect_loopback(relay.port());
        if (fd < 0) continue;
        core::ServerNonce nonce;
        // A connection that gets no nonce is not counted as greeted, but its socket is still kept
        // open with the others.
        if (read_exact(fd, nonce.data(), nonce.size(), 200)) {
            ++greeted;
            // These five bytes are all that is ever sent, so the handshake stays unfinished for as
            // long as the socket is open.
            uint8_t start[5] = {'C', 'R', 'W', '3', 0};
            write_all(fd, start, sizeof start);
        }
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    report("2000 half-sent hellos, one address", relay, "64 handshakes per address, 1024 in all",
           "greeted " + std::to_string(greeted));
    // Closed only after the report, so the descriptor figure includes whatever the relay still
    // holds for them.
    for (int fd : fds) ::close(fd);
}

void killed_client(const std::string& bin) {
    RelayProcess relay(bin, {kToken});
    static Origin origin(flood);
    size_t before = relay.descriptors();
    {
        // The carrier lives only in this block. Its destructor just closes the socket, with no
        // frame announcing the end, which is how a killed client looks to the relay.
        BlockingCarrier c(relay.port(), kToken, new_session_id());
        // Half of them striped, half kept on their home carrier, as the engine opens them.
        for (uint32_t id = 1; id <= 50; ++id) c.queue(core::Frame::open(id, "127.0.0.1", origin.port(), id % 2 == 0));
        c.flush();
        // Nothing reads the carrier, so the origin's data backs up through the relay during this
        // wait.
        std::this_thread::sleep_for(2s);
        report("50 unread streams, client alive", relay, "-",
               "target connections " + std::to_string(origin.open()) + ", descriptors at start " +
                   std::to_string(before));
    }
    // The 30 s grace plus 5 s for the relay to finish cleaning up; a shorter wait could measure
    // sessions that are still allowed to exist.
    std::this_thread::sleep_for(35s);
    report("same, 35 s after the client died", relay, "30 s session grace",
           "target connections " + std::to_string(origin.open()));
}

// Honest load, to compare throughput and CPU before and after: one session, 10 streams each
// downloading 100 MiB of incompressible data at once.
void honest(const std::string& bin) {
    constexpr size_t kPerStream = 100u << 20;
    RelayProcess relay(bin, {kToken});
    static Origin origin([](int fd) {
        std::vector<char> chunk(65536);
        // A xorshift generator with a fixed seed, so every run sends the same bytes. The 64 KiB
        // block repeats, but at a distance beyond deflate's 32 KiB window, so the repeats do not
        // compress either.
        uint32_t x = 12345;
        for (auto& c : chunk) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        // 100 MiB is exactly 1600 chunks of 65,536 bytes, so the loop sends no more than
        // kPerStream.
        for (size_t sent = 0; sent < kPerStream; sent += chunk.size())
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    });
    BlockingCarrier c(relay.port(), kToken, new_session_id());
    for (uint32_t id = 1; id <= 10; ++id) c.queue(core::Frame::open(id, "127.0.0.1", origin.port(), id % 2 == 0));
    // The hello and the ten opens are still queued here, so both clocks also cover the session's
    // login.
    double cpu0 = relay.cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    c.flush();
    size_t bytes = 0, fins = 0;
    core::Frame f;
    // Ends when ten streams have finished, or when the carrier closes or is silent for 10 s. A
    // reset also counts as finished, so a total below 1000 MiB means that some stream was cut
    // short.
    while (fins < 10 && c.next(f)) {
        // The first 4 bytes of a data payload are its sequence number, not downloaded data.
        if (f.kind == core::kData) bytes += f.payload.size() - 4;
        if (f.kind == core::kFin || f.kind == core::kReset) ++fins;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = relay.cpu_seconds() - cpu0;
    double gib = double(bytes) / double(1u << 30);
    char extra[160];
    // For example, 1000 MiB is 0.977 GiB, so 2 s of relay CPU prints as 2.05 s/GiB.
    std::snprintf(extra, sizeof extra, "%.0f MiB in %.2f s = %.0f MiB/s, relay CPU %.2f s/GiB", double(bytes) / 1048576,
                  secs, double(bytes) / 1048576 / secs, cpu / gib);
    report("10 honest streams x 100 MiB down", relay, "-", extra);
}

}  // namespace

int main(int argc, char** argv) {
    std::string bin = "build/bin/corvane-relay";
    std::string only;
    // Arguments are taken as name and value pairs; an unknown name is skipped together with its
    // value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--relay") == 0) bin = argv[i + 1];
        if (std::strcmp(argv[i], "--phase") == 0) only = argv[i + 1];
    }
    // An ignored signal stays ignored across execv, so the relay also starts with SIGPIPE ignored.
    std::signal(SIGPIPE, SIG_IGN);
    const std::pair<const char*, void (*)(const std::string&)> phases[] = {
        {"empty", empty_frames}, {"deflate", deflate_frames}, {"sessions", sessions},
        {"hellos", half_hellos}, {"killed", killed_client}, {"honest", honest},
    };
    std::printf("relay: %s\n", bin.c_str());
    // Phases run one after another, and each relay is killed before the next one starts.
    for (auto& [name, run] : phases)
        if (only.empty() || only == name) run(bin);
    return 0;
}
