// Test doubles for the relay tests: an in-process relay, a raw carrier client that speaks
// the wire protocol by hand, and small origin servers on 127.0.0.1.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/key_schedule.h"
#include "core/protocol/frame.h"
#include "core/protocol/frame_cipher.h"
#include "core/protocol/hello.h"
#include "core/protocol/sealed_hello.h"
#include "core/protocol/token_credentials.h"
#include "core/protocol/reorder_buffer.h"
#include "relay/relay_server.h"
#include "support/loopback.h"
#include "support/process.h"

namespace corvane::relay::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The harness accepts this token and the next; test clients log in with this one unless told
// otherwise.
inline constexpr std::string_view kToken = "tok-alpha";
inline constexpr std::string_view kOtherToken = "tok-beta";

// ---- plain blocking socket helpers ----

inline int connect_local(uint16_t port) {
    // The descriptor belongs to the caller once it is returned; on a failed connect it is closed
    // here before the throw.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    // Without this, small writes could be held back until earlier ones are acknowledged, which
    // would blur tests that depend on timing.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Turns a failed send into an exception, so callers need not check a result.
inline void write_all(int fd, const uint8_t* p, size_t n) {
    if (!corvane::testing::send_all(fd, p, n)) throw std::runtime_error("write failed");
}

using corvane::testing::read_exact;

// True when the peer closes (end of stream or reset) within the timeout; data is discarded.
inline bool wait_closed(int fd, std::chrono::milliseconds timeout) {
    // Fixed once, so a peer that keeps sending data cannot stretch the wait.
    auto deadline = Clock::now() + timeout;
    uint8_t buf[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A negative time must not reach poll, which would take it as no limit at all.
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, int(left.count())) <= 0) return false;
        // Zero is an end of stream and a negative result a reset; both count as closed. Any data
        // read is dropped and the wait goes on with the time left.
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
}

// The same size, seed and kind give the same bytes on each run, so a test can rebuild what it
// expects. The compressible kind repeats a 24-byte text starting at an offset set by the seed:
// seed 1 begins with "o". The other kind is a xorshift stream, which hardly compresses.
inline Bytes pattern_bytes(size_t n, uint32_t seed, bool compressible) {
    Bytes b(n);
    // The product wraps modulo 2^32. Adding 1 keeps seed 0 from starting the generator at zero, a
    // state it cannot leave.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        if (compressible) {
            b[i] = uint8_t("corvane relay test text "[(i + seed) % 24]);
        } else {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b[i] = uint8_t(x);
        }
    }
    return b;
}

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- in-process relay ----

class RelayHarness {
public:
    struct Options {
        bool allow_private = true;
        bool log_streams = true;
        bool accept_previous_hello = false;
        RelayLimits limits;
    };

    // A separate constructor, because a default argument of Options{} could not use the nested
    // struct's member initializers before the enclosing class is complete.
    RelayHarness() : RelayHarness(Options{}) {}
    explicit RelayHarness(Options opts) {
        RelayConfig cfg;
        // Port 0 lets the system pick a free one, so tests can run side by side; the real port
        // comes from the endpoint that start returns.
        cfg.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        auto tokens = TokenSet::parse(std::string(kToken) + "\n" + std::string(kOtherToken) + "\n");
        if (!tokens) throw std::runtime_error(tokens.error().message);
        cfg.tokens = std::move(tokens.value());
        cfg.allow_private_targets = opts.allow_private;
        cfg.log_streams = opts.log_streams;
        cfg.accept_previous_hello = opts.accept_previous_hello;
        cfg.limits = opts.limits;
        // Lines are stored under the lock because test threads read them while the relay runs. The
        // sink holds a pointer to this harness, so the harness must outlive the server.
        cfg.log_sink = [this](const std::string& line) {
            std::lock_guard lock(m_);
            lines_.push_back(line);
            cv_.notify_all();
        };
        server_ = std::make_unique<RelayServer>(std::move(cfg));
        auto ep = server_->start(2);
        if (!ep) throw std::runtime_error(ep.error().message);
        port_ = ep->port();
    }
    // The server goes first, while the mutex and the list its log sink uses still exist.
    ~RelayHarness() { server_.reset(); }

    uint16_t port() const { return port_; }
    RelayServer& server() { return *server_; }

    // Lines after "listening on".
    std::vector<std::string> lines() {
        // Skips the first line and returns a copy. At least one line must have been logged, since
        // stepping past the start of an empty list is undefined.
        std::lock_guard lock(m_);
        return {lines_.begin() + 1, lines_.end()};
    }
    // Waits until the relay has counted `n` refusals of reason `r`.
    bool wait_refusals(Refusal r, uint64_t n, std::chrono::milliseconds timeout = 5s) {
        // A refusal count has no signal of its own, so the counter is looked at until it reaches
        // the number or time runs out. More refusals than asked for also satisfy it.
        return corvane::testing::wait_until([&] { return server_->load()->refusals.total(r) >= n; }, timeout);
    }
    // Waits until some line contains `needle`; returns it.
    std::optional<std::string> wait_line(std::string_view needle, std::chrono::milliseconds timeout = 3s) {
        // Looks at every stored line on each wake-up, so a line logged before the call is found
        // too. Lines are not used up: asking again for the same text returns the same first match.
        // A time-out gives nothing.
        std::unique_lock lock(m_);
        std::optional<std::string> found;
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_)
                if (l.find(needle) != std::string::npos) {
                    found = l;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::unique_ptr<RelayServer> server_;
    uint16_t port_ = 0;
};

// ---- raw carrier client ----

inline core::SessionId random_session_id() {
    core::SessionId id;
    // A short read or an error also differs from the full size, so a partly filled id is not
    // returned.
    if (getrandom(id.data(), id.size(), 0) != ssize_t(id.size())) throw std::runtime_error("random");
    return id;
}

// The client's half of a sealed opening after the relay's share: its hello and the keys.
struct SealedOpening {
    Bytes hello;
    core::SealedKeys keys;
};
inline SealedOpening sealed_opening(std::string_view token, const core::SessionId& session,
                                    const core::KeyShare& server_share) {
    const auto creds = core::carrier_credentials(as_bytes(token));
    core::X25519Key own{};
    if (getrandom(own.data(), own.size(), 0) != ssize_t(own.size())) throw std::runtime_error("random");
    SealedOpening out;
    // The hello has to be built before the keys, because its bytes go into their derivation. A
    // fresh private key is drawn for each opening, so two openings with the same token do not
    // share keys.
    out.hello = core::build_sealed_hello(creds.secret, creds.token_id, session, server_share, core::x25519_public(own));
    auto keys = core::derive_sealed_keys(creds.secret, own, server_share, server_share, out.hello);
    // A low-order share makes the X25519 result zero whatever the private key is, so no usable
    // keys come of it.
    if (!keys) throw std::runtime_error("low-order relay share");
    out.keys = *keys;
    return out;
}

// Connecting reads the relay's share and prepares the hello, but sends nothing; the hello waits
// until the first write and goes out in front of it. Writes take a lock, so several threads may
// send. Reads take none, so there should be one reader at a time.
class TestCarrier {
public:
    struct HelloOptions {
        std::string token = std::string(kToken);
        bool corrupt_mac = false;
        // The keystream hello ("CRW3") of older clients instead of the sealed one.
        bool previous = false;
    };

    TestCarrier(uint16_t port, const core::SessionId& session) : TestCarrier(port, session, HelloOptions{}) {}
    TestCarrier(uint16_t port, const core::SessionId& session, HelloOptions opts) {
        fd_ = connect_local(port);
        core::KeyShare share;
        // The relay speaks first, and both kinds of hello are built from these bytes.
        if (!read_exact(fd_, share.data(), share.size(), 3s)) throw std::runtime_error("no server share");
        if (opts.previous) {
            core::ClientNonce cn;
            getrandom(cn.data(), cn.size(), 0);
            core::ServerNonce nonce;
            // The older hello uses the same opening bytes as a plain nonce instead of a key share.
            std::copy(share.begin(), share.end(), nonce.begin());
            pending_hello_ = core::build_token_hello(as_bytes(opts.token), session, nonce, cn);
            auto pair = core::derive_carrier_ciphers(core::carrier_credentials(as_bytes(opts.token)).secret,
                                                     ByteView(nonce), ByteView(cn), false);
            send_.emplace(pair.send);
            recv_.emplace(pair.recv);
        } else {
            SealedOpening o = sealed_opening(opts.token, session, share);
            pending_hello_ = std::move(o.hello);
            // Named by direction: the client seals with the client-to-server key and opens with
            // the other.
            send_.emplace(o.keys.c2s);
            recv_.emplace(o.keys.s2c);
        }
        // Done after the keys are derived, so the client keeps the keys of the intact hello. One
        // bit of the last byte changes and the length stays the same, so the relay still gets a
        // complete hello.
        if (opts.corrupt_mac) pending_hello_.back() ^= 0x01;
    }
    ~TestCarrier() { close(); }
    TestCarrier(const TestCarrier&) = delete;
    TestCarrier& operator=(const TestCarrier&) = delete;

    // Frames are written in one go with the hello when sent before anything else.
    void send(const core::Frame& f) { send_all({f}); }
    void send_all(const std::vector<core::Frame>& frames) {
        // Held over both sealing and writing, so frames from two threads go out in the order they
        // were sealed and their bytes do not mix.
        std::lock_guard lock(write_m_);
        Bytes out = std::move(pending_hello_);
        // A moved-from buffer has no promised content; clearing it makes sure that the hello is
        // sent once.
        pending_hello_.clear();
        for (const auto& f : frames) send_->seal_into(f, out);
        write_all(fd_, out.data(), out.size());
    }
    // Frames' wire bytes without sending them (the hello is not included).
    Bytes seal(const std::vector<core::Frame>& frames) {
        std::lock_guard lock(write_m_);
        Bytes out;
        for (const auto& f : frames) send_->seal_into(f, out);
        return out;
    }
    void send_raw(const Bytes& wire) {
        std::lock_guard lock(write_m_);
        // A hello still waiting goes in front here as well, so frames sealed earlier can be the
        // first thing sent after it.
        Bytes out = std::move(pending_hello_);
        pending_hello_.clear();
        out.insert(out.end(), wire.begin(), wire.end());
        write_all(fd_, out.data(), out.size());
    }
    // With no frames to add, the write holds just the waiting hello.
    void flush_hello() { send_all({}); }

    // The next frame. The relay's WINDOW frames are passed over, as a client that does no
    // flow control would; so is its new-session notice unless asked for.
    std::optional<core::Frame> recv(std::chrono::milliseconds timeout = 3s, bool keep_session_notice = false) {
        while (true) {
            // Each frame passed over starts the time-out afresh, so a call can last longer than
            // the time given.
            auto f = recv_any(timeout);
            if (f && f->kind == core::kWindow) continue;
            if (!f || keep_session_notice || f->kind != core::kNewSession) return f;
        }
    }
    // Nothing on a time-out, an end of stream or a frame that fails its tag.
    std::optional<core::Frame> recv_any(std::chrono::milliseconds timeout) {
        // The header is opened first because the payload's length is inside it. Header and body
        // each get the full time-out. A failure after the header leaves the stream in the middle
        // of a frame, so the carrier cannot be read on from there.
        Bytes h(recv_->header_wire_len());
        if (!read_exact(fd_, h.data(), h.size(), timeout)) return std::nullopt;
        auto hdr = recv_->open_header(h.data());
        if (!hdr) return std::nullopt;
        core::Frame f{hdr->kind, hdr->stream_id, Bytes(hdr->length)};
        Bytes body(recv_->payload_wire_len(hdr->length));
        if (!read_exact(fd_, body.data(), body.size(), timeout)) return std::nullopt;
        if (!recv_->open_payload(body.data(), hdr->length, f.payload.data())) return std::nullopt;
        return f;
    }

    // The qualifier is needed because the member hides the free function of the same name.
    bool wait_closed(std::chrono::milliseconds timeout) { return testing::wait_closed(fd_, timeout); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Lets the destructor run after an explicit close without closing a number the system may
        // have given out again.
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::mutex write_m_;
    Bytes pending_hello_;
    std::optional<core::FrameSealer> send_;
    std::optional<core::FrameOpener> recv_;
};

// Several carriers of one session; a reader thread per carrier collects every frame.
class TestSession {
public:
    struct Received {
        size_t carrier;
        core::Frame frame;
    };

    TestSession(uint16_t port, size_t carriers, std::string token = std::string(kToken))
        : port_(port), id_(random_session_id()), token_(std::move(token)) {
        for (size_t i = 0; i < carriers; ++i) add_carrier();
    }
    ~TestSession() {
        // Shutting down wakes a reader blocked in a read while its descriptor stays valid. Closing
        // here instead could let the number be reused under a thread still reading it.
        for (auto& c : carriers_) ::shutdown(c->fd(), SHUT_RDWR);  // ends the readers
        // The readers use the lock and the queue, so they must end before the members are
        // destroyed.
        for (auto& t : readers_) t.join();
    }

    size_t add_carrier() {
        size_t index = carriers_.size();
        // Each carrier is held through a pointer, so the address its reader keeps stays valid when
        // the list grows. The list itself is not locked: add carriers from one thread.
        carriers_.push_back(
            std::make_unique<TestCarrier>(port_, id_, TestCarrier::HelloOptions{token_, false}));
        carriers_.back()->flush_hello();
        TestCarrier* c = carriers_.back().get();
        readers_.emplace_back([this, c, index] {
            // Window frames and session notices are dropped by this read, so a test that asks for
            // stream 0 does not meet them. The thread ends on a closed carrier, a frame that does
            // not open, or 60 s without one.
            while (auto f = c->recv(60s)) {
                std::lock_guard lock(m_);
                frames_.push_back({index, std::move(*f)});
                cv_.notify_all();
            }
        });
        return index;
    }
    // The carrier stays in the list, so the indices of the others do not move; its descriptor is
    // closed when the session is destroyed.
    void close_carrier(size_t i) { ::shutdown(carriers_[i]->fd(), SHUT_RDWR); }

    TestCarrier& carrier(size_t i) { return *carriers_[i]; }
    const core::SessionId& id() const { return id_; }

    // Next received frame of this stream (any carrier), or nullopt after the timeout.
    std::optional<Received> next(uint32_t stream_id, std::chrono::milliseconds timeout = 3s) {
        std::unique_lock lock(m_);
        std::optional<Received> out;
        cv_.wait_for(lock, timeout, [&] {
            // Takes the oldest match out of the queue and leaves frames of other streams for later
            // calls. Frames come in order of arrival over all carriers, which need not be the
            // order of their sequence numbers.
            for (auto it = frames_.begin(); it != frames_.end(); ++it)
                if (it->frame.stream_id == stream_id) {
                    out = std::move(*it);
                    frames_.erase(it);
                    return true;
                }
            return false;
        });
        return out;
    }

    // The relay's side of a stream put back in order, until its FIN or RESET.
    struct Downstream {
        Bytes data;
        // Set once the FIN and all data before it are in. A FIN that came while data was missing
        // leaves this false, with the count below filled in.
        bool fin = false;
        bool reset = false;
        uint32_t fin_count = 0;
        std::set<size_t> data_carriers;
        // The carrier that brought sequence number 0, even if later numbers arrived sooner.
        std::optional<size_t> first_data_carrier;
        // kind and data length of every data frame, by seq
        std::map<uint32_t, std::pair<uint8_t, size_t>> frames;
    };
    Downstream collect(uint32_t stream_id, std::chrono::milliseconds timeout = 5s) {
        Downstream d;
        core::ReorderBuffer rb;
        // One deadline for the whole stream, so a slow trickle of frames cannot keep the loop
        // going. When it passes, what has been gathered is returned with both end flags false.
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto r = next(stream_id, left);
            if (!r) break;
            const core::Frame& f = r->frame;
            if (f.kind == core::kReset) {
                // A reset ends the stream at once; the data put in order so far is kept.
                d.reset = true;
                break;
            }
            if (f.kind == core::kFin) {
                d.fin_count = get_u32(f.payload.data());
                rb.set_fin(d.fin_count);
            } else if (f.kind == core::kData || f.kind == core::kDataDeflate) {
                auto sd = core::decode_seq_data(f);
                if (!sd) throw std::runtime_error(sd.error().message);
                if (sd->seq == 0) d.first_data_carrier = r->carrier;
                d.data_carriers.insert(r->carrier);
                // The size is noted before the next step moves the data away.
                d.frames[sd->seq] = {f.kind, sd->data.size()};
                // Hands back whatever has become contiguous. If number 1 arrives before 0, it is
                // held, and both come out when 0 arrives.
                for (auto& chunk : rb.push_data(sd->seq, std::move(sd->data)))
                    d.data.insert(d.data.end(), chunk.begin(), chunk.end());
            }
            // Checked after data as well as after the FIN, since the FIN may overtake the last
            // data on another carrier.
            if (rb.complete()) {
                d.fin = true;
                break;
            }
        }
        return d;
    }

private:
    uint16_t port_;
    core::SessionId id_;
    std::string token_;
    std::vector<std::unique_ptr<TestCarrier>> carriers_;
    std::vector<std::thread> readers_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Received> frames_;
};

// Client data split into numbered frames, as a client would build them.
inline std::vector<core::Frame> data_frames(uint32_t stream_id, const Bytes& data, size_t chunk,
                                            bool compress = false) {
    std::vector<core::Frame> out;
    uint32_t seq = 0;
    // 2500 bytes in chunks of 1000 become frames 0, 1 and 2 with 1000, 1000 and 500 bytes. Empty
    // data gives no frames, and no FIN is added. The chunk size must not be zero, or the offset
    // would not advance.
    for (size_t off = 0; off < data.size(); off += chunk, ++seq) {
        size_t n = std::min(chunk, data.size() - off);
        out.push_back(core::Frame::data_adaptive(stream_id, seq, ByteView(data.data() + off, n), compress));
    }
    return out;
}

// ---- origins ----

// A TCP server on 127.0.0.1 that runs `handler` on its own thread for each connection.
class TestOrigin {
public:
    using Handler = std::function<void(int fd)>;

    explicit TestOrigin(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
            throw std::runtime_error("origin listen failed");
        // The address left the port at 0, so the number the system chose has to be read back.
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the listening socket and the port are ready.
        acceptor_ = std::thread([this] {
            while (true) {
                int fd = ::accept(listen_fd_, nullptr, nullptr);
                // Accept fails once the destructor shuts the listening socket down, which ends
                // this thread.
                if (fd < 0) return;
                accepted_.fetch_add(1);
                std::lock_guard lock(m_);
                conns_.emplace_back([this, fd] {
                    handler_(fd);
                    ::close(fd);
                });
            }
        });
    }
    ~TestOrigin() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        // The acceptor ends first, so no connection thread can be added while the others are
        // joined. Each handler is waited for, so one that reads until its peer closes needs that
        // peer gone before the origin is destroyed.
        acceptor_.join();
        std::lock_guard lock(m_);
        for (auto& t : conns_) t.join();
    }

    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    Handler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<std::thread> conns_;
};

// Echoes until end of stream, then closes its sending side.
inline void echo_handler(int fd) {
    uint8_t buf[65536];
    while (true) {
        pollfd pfd{fd, POLLIN, 0};
        // Ten seconds of silence end the handler, so a stalled test does not hang in the origin's
        // destructor.
        if (::poll(&pfd, 1, 10000) <= 0) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        write_all(fd, buf, size_t(n));
    }
    ::shutdown(fd, SHUT_WR);
}

// Holds the connection open, reading and dropping, until the peer closes it.
inline void hold_handler(int fd) {
    char buf[256];
    // There is no time limit here: the peer has to close for the thread to end.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

// What a sink origin saw on one connection.
struct SinkRecord {
    // Guards the fields below. Read the data under it, or once the wait for the end has succeeded.
    std::mutex m;
    std::condition_variable cv;
    Bytes data;
    bool eof = false;  // orderly end of stream (not a reset)
    // Also set after a reset or ten silent seconds; the end-of-stream flag tells an orderly close
    // from those.
    bool ended = false;

    bool wait_end(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return ended; });
    }
};

// The handler shares ownership of the record, so it stays valid for whichever of test and
// connection thread finishes last. Several connections to one origin would add to the same record.
inline TestOrigin::Handler sink_handler(std::shared_ptr<SinkRecord> rec) {
    return [rec](int fd) {
        uint8_t buf[65536];
        while (true) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Taken after the read, so a test can look at the record while the handler waits for
            // data.
            std::lock_guard lock(rec->m);
            if (n > 0) {
                rec->data.insert(rec->data.end(), buf, buf + n);
                continue;
            }
            rec->eof = n == 0;
            break;
        }
        // The lock inside the loop is released on leaving it, so taking the mutex again cannot
        // block on itself.
        std::lock_guard lock(rec->m);
        rec->ended = true;
        rec->cv.notify_all();
    };
}

// Sends `data` and closes.
inline TestOrigin::Handler source_handler(Bytes data) {
    // The bytes live in the handler and are not used up, so each connection is sent the same data.
    return [data = std::move(data)](int fd) {
        write_all(fd, data.data(), data.size());
        ::shutdown(fd, SHUT_WR);
        uint8_t b[256];
        // Reads until the peer closes or is silent for 5 s. Closing with unread input could cause
        // a reset and cost the peer the end of the data.
        pollfd pfd{fd, POLLIN, 0};
        while (::poll(&pfd, 1, 5000) > 0 && ::recv(fd, b, sizeof b, 0) > 0) {
        }
    };
}

// A port on 127.0.0.1 that nothing listens on.
inline uint16_t closed_port() { return corvane::testing::free_tcp_port(); }

}  // namespace corvane::relay::testing
