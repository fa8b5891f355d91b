/*
 * Puts a relay under load from many well-behaved clients that respect flow control and return
 * credit for what they receive. connect() does each handshake on a blocking socket, deals the
 * carriers out to epoll sets and then starts one worker per set. A carrier is touched by a single
 * worker from then on, so its ciphers, buffers and streams need no lock; the workers share just
 * the counters and the stop flag. In serve(), received bytes are decrypted, cut into frames and
 * answered by queueing into the carrier's output, which is then written out.
 */
#include "honest_load.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/crypto/chacha20.h"
#include "core/crypto/key_schedule.h"
#include "core/protocol/frame.h"
#include "core/protocol/hello.h"
#include "core/protocol/stream_credit.h"
#include "relay_harness.h"

namespace corvane::bench {

namespace {

// Encrypted bytes waiting for the socket before no more upload data is framed.
constexpr size_t kOutHigh = 256 * 1024;
constexpr size_t kReadSize = 256 * 1024;
// Socket buffers per direction, set rather than left to grow: a thousand carriers growing
// theirs would take the host's TCP memory past its pressure limit.
constexpr int kSocketBuffer = 256 * 1024;

// Kind, stream id and a 16-bit length with the high byte first: 4100 goes out as 0x10 0x04.
void put_header(Bytes& out, uint8_t kind, uint32_t id, uint16_t len) {
    out.push_back(kind);
    put_u32(out, id);
    out.push_back(uint8_t(len >> 8));
    out.push_back(uint8_t(len));
}

}  // namespace

// One connection with its cipher state and streams. Epoll events hold its address, so it lives on
// the heap and stays in carriers_ even after the connection is lost.
struct HonestLoad::Carrier {
    struct Stream {
        uint32_t id = 0;
        // Number of the next upload frame on this stream, written in front of its data.
        uint32_t seq = 0;
        core::SendCredit send;
        core::ReceiveCredit receive;
    };

    // -1 once the connection is lost; serve() and the destructor then pass it over.
    int fd = -1;
    // Both ciphers are running keystreams: bytes must go through them once and in wire order, or
    // everything after them decodes to garbage.
    core::ChaCha20Stream send;
    core::ChaCha20Stream recv;
    Bytes in;  // decrypted, the start of a frame not yet whole
    Bytes out;  // encrypted, not yet written from out_off on
    size_t out_off = 0;
    uint32_t peer_window = 0;
    std::vector<Stream> streams;
    // Ids are not reused within a carrier; 0 is left out because it addresses the carrier itself
    // in window frames.
    uint32_t next_id = 1;
    // Kept between calls of fill(), so the round robin resumes after the stream served last.
    size_t turn = 0;
    // Mirrors whether EPOLLOUT is registered, so that epoll_ctl is called on a change and not on
    // each write.
    bool waiting_to_write = false;

    Carrier(int fd_, const core::CipherPair& keys) : fd(fd_), send(keys.send), recv(keys.recv) {}

    // Appends frames and encrypts what was appended.
    template <typename F>
    void frame(F&& append) {
        // Bytes before this offset are already in their final form (encrypted frames, or the hello
        // in connect()); encrypting them again would corrupt them.
        size_t from = out.size();
        append(out);
        send.apply_keystream(out.data() + from, out.size() - from);
    }
    void queue_window(uint32_t id, uint32_t bytes) {
        frame([&](Bytes& o) {
            put_header(o, core::kWindow, id, 4);
            put_u32(o, bytes);
        });
    }
    void open_stream(uint16_t origin_port, uint32_t window) {
        Stream s{next_id++, 0, {}, core::ReceiveCredit(window)};
        auto open = core::Frame::open(s.id, "127.0.0.1", origin_port, false);
        frame([&](Bytes& o) { open.encode_plain_into(o); });
        streams.push_back(std::move(s));
    }
    // The pointer is valid only until streams is next changed, since adding or erasing moves the
    // elements.
    Stream* find(uint32_t id) {
        for (auto& s : streams)
            if (s.id == id) return &s;
        return nullptr;
    }
    // Upload frames, round robin over the streams with credit, until the buffer is full.
    void fill(const Bytes& data) {
        if (peer_window == 0 || data.empty()) return;  // upload only once the relay's window is known
        size_t idle = 0;
        // The limit is tested before a frame is added, so the buffer can pass it by one frame.
        // idle counts refusals in a row: with four streams, four in succession mean nobody has
        // credit and the loop ends.
        while (out.size() - out_off < kOutHigh && idle < streams.size()) {
            Stream& s = streams[turn++ % streams.size()];
            if (!s.send.may_send(data.size(), peer_window)) {
                ++idle;
                continue;
            }
            idle = 0;
            frame([&](Bytes& o) {
                // The 4 extra bytes are the sequence number. The length field has 16 bits, so a
                // chunk may be at most 65531 bytes.
                put_header(o, core::kData, s.id, uint16_t(data.size() + 4));
                put_u32(o, s.seq++);
                o.insert(o.end(), data.begin(), data.end());
            });
            s.send.on_sent(data.size());
        }
    }
};

HonestLoad::HonestLoad(HonestLoadConfig config) : config_(std::move(config)) {}

HonestLoad::~HonestLoad() {
    // The workers must be joined before the descriptors they use are closed.
    stop();
    for (auto& c : carriers_)
        if (c->fd >= 0) ::close(c->fd);
    for (int e : epolls_) ::close(e);
}

size_t HonestLoad::connect() {
    for (unsigned i = 0; i < std::max(1u, config_.threads); ++i) epolls_.push_back(::epoll_create1(EPOLL_CLOEXEC));
    for (const std::string& token : config_.tokens) {
        // Each user from an address of its own (127.0.2.1 on), as a thousand users would come:
        // the relay's handshake budget per address does not meet a single-address crowd.
        size_t n = carriers_.size();
        std::string source = "127." + std::to_string(2 + n / 250) + "." + std::to_string(n % 250 + 1);
        int fd = connect_loopback_from(config_.relay_port, source.c_str());
        core::ServerNonce nonce;
        // The relay speaks first, and its nonce goes into the key derivation. A user whose
        // handshake fails is skipped, so the returned count can be lower than the number of
        // tokens.
        if (fd < 0 || !read_exact(fd, nonce.data(), nonce.size(), 3000)) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        core::ClientNonce cn;
        (void)getrandom(cn.data(), cn.size(), 0);
        auto secret = core::derive_carrier_secret(as_bytes(token));
        auto c = std::make_unique<Carrier>(fd, core::derive_carrier_ciphers(secret, ByteView(nonce), ByteView(cn), false));
        // The hello must come first in the buffer; the carrier's window and the stream opens
        // follow it as encrypted frames, and all go out in one write while the socket still
        // blocks.
        c->out = core::build_client_hello(secret, new_session_id(), nonce, cn);
        c->queue_window(0, config_.window);
        for (size_t s = 0; s < config_.streams_per_session; ++s) c->open_stream(config_.origin_port, config_.window);
        bool sent = write_all(fd, c->out.data(), c->out.size());
        c->out.clear();
        if (!sent) {
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c.get();
        ::epoll_ctl(epolls_[carriers_.size() % epolls_.size()], EPOLL_CTL_ADD, fd, &ev);
        // The epoll set was picked by the carrier's index before this push: with four workers,
        // carrier 5 belongs to worker 1.
        carriers_.push_back(std::move(c));
    }
    // Workers start only after the last carrier is in place, so they never run while this function
    // is still filling carriers_.
    for (size_t w = 0; w < epolls_.size(); ++w) threads_.emplace_back([this, w] { serve(w); });
    return carriers_.size();
}

// Can be called again, as the destructor does: the thread list is then empty. Idle workers notice
// the flag when their 100 ms wait ends.
void HonestLoad::stop() {
    stopping_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void HonestLoad::serve(size_t worker) {
    // Stays empty when upload is off, which makes fill() return at once.
    Bytes upload(config_.upload ? config_.chunk : 0);
    (void)getrandom(upload.data(), upload.size(), 0);
    int ep = epolls_[worker];
    std::vector<epoll_event> events(256);

    // Closes the connection but keeps the object, marked by fd = -1.
    auto lose = [&](Carrier& c) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        counters_.carriers_lost.fetch_add(1, std::memory_order_relaxed);
    };
    // Writes what is queued and frames more upload data while the socket takes it.
    auto pump = [&](Carrier& c) -> bool {
        while (true) {
            while (c.out_off < c.out.size()) {
                ssize_t w = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
                if (w > 0) {
                    c.out_off += size_t(w);
                    continue;
                }
                // EAGAIN means the socket buffer is full: out_off keeps the position and EPOLLOUT
                // brings the worker back. Other errors give the carrier up.
                if (errno != EAGAIN) return false;
                if (!c.waiting_to_write) {
                    epoll_event ev{EPOLLIN | EPOLLOUT, {.ptr = &c}};
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                    c.waiting_to_write = true;
                }
                return true;
            }
            c.out.clear();
            c.out_off = 0;
            c.fill(upload);
            // Nothing was framed, because there is no upload or no credit, so the output is fully
            // drained.
            if (c.out.empty()) break;
        }
        // A drained socket is nearly always writable, so leaving EPOLLOUT on would wake the worker
        // again and again for nothing.
        if (c.waiting_to_write) {
            epoll_event ev{EPOLLIN, {.ptr = &c}};
            ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
            c.waiting_to_write = false;
        }
        return true;
    };
    auto on_frame = [&](Carrier& c, uint8_t kind, uint32_t id, const uint8_t* p, size_t len) {
        auto* s = c.find(id);
        switch (kind) {
            case core::kData:
            case core::kDataDeflate:
                if (len < 4) break;
                // The leading 4 bytes are not counted: a frame of length 1004 adds 1000. Data for
                // an unknown stream is counted too, but earns no credit.
                counters_.down_bytes.fetch_add(len - 4, std::memory_order_relaxed);
                if (s)
                    if (auto grant = s->receive.on_consumed(len - 4)) c.queue_window(id, *grant);
                break;
            case core::kWindow: {
                if (len < 4) break;
                uint32_t v = get_u32(p);
                if (id == 0) {
                    c.peer_window = v;
                } else if (s) {
                    s->send.grant(v);
                    // Upload is counted by the credit the relay hands back, not by what was
                    // written to the socket.
                    counters_.up_bytes.fetch_add(v, std::memory_order_relaxed);
                }
                break;
            }
            case core::kFin:
            case core::kReset:
                // Origins never end their side: any end is a failure; the stream is replaced.
                if (!s) break;
                counters_.streams_reset.fetch_add(1, std::memory_order_relaxed);
                c.frame([&](Bytes& o) { core::Frame::reset(id).encode_plain_into(o); });
                // s is invalid from here on. The replacement gets a new id, so late frames for the
                // old one find no stream.
                c.streams.erase(c.streams.begin() + (s - c.streams.data()));
                c.open_stream(config_.origin_port, config_.window);
                break;
            default: break;
        }
    };
    // Frames from p on; returns the bytes of whole frames taken.
    auto parse = [&](Carrier& c, const uint8_t* p, size_t n) {
        size_t used = 0;
        while (n - used >= core::kFrameHeaderLen) {
            auto h = core::parse_frame_header(p + used);
            // A frame with length 1000 of which 600 bytes are here stays untouched until the rest
            // arrives.
            if (n - used < core::kFrameHeaderLen + h.length) break;
            on_frame(c, h.kind, h.stream_id, p + used + core::kFrameHeaderLen, h.length);
            used += core::kFrameHeaderLen + h.length;
        }
        return used;
    };
    Bytes scratch(kReadSize);
    auto on_readable = [&](Carrier& c) -> bool {
        ssize_t r = ::recv(c.fd, scratch.data(), scratch.size(), 0);
        // 0 means the relay closed the connection, which counts as a loss; EAGAIN merely means
        // there is nothing to read now.
        if (r <= 0) return r < 0 && errno == EAGAIN;
        c.recv.apply_keystream(scratch.data(), size_t(r));
        // With no partial frame pending, frames are parsed straight from scratch and just the
        // unfinished tail is copied. Otherwise the new bytes must join the old ones first, so that
        // a split frame becomes whole.
        if (c.in.empty()) {
            size_t used = parse(c, scratch.data(), size_t(r));
            c.in.assign(scratch.begin() + long(used), scratch.begin() + r);
        } else {
            c.in.insert(c.in.end(), scratch.begin(), scratch.begin() + r);
            size_t used = parse(c, c.in.data(), c.in.size());
            c.in.erase(c.in.begin(), c.in.begin() + long(used));
        }
        return true;
    };

    while (!stopping_.load(std::memory_order_relaxed)) {
        int n = ::epoll_wait(ep, events.data(), int(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            auto& c = *static_cast<Carrier*>(events[i].data.ptr);
            if (c.fd < 0) continue;
            bool ok = true;
            // Errors and hang-ups also go through recv, which reports them as a failure or an end.
            if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ok = on_readable(c);
            // Runs after reads as well, because handling frames only queues answers and may have
            // brought new upload credit.
            if (ok) ok = pump(c);
            if (!ok) lose(c);
        }
    }
}

}  // namespace corvane::bench
