// QUIC over ngtcp2 0.12 + GnuTLS. Every ngtcp2 call lives in this file (the 1.x API renames
// much of it). Each connection owns a strand; all ngtcp2 and stream state is touched only there.
// Public operations hop onto the strand with co_spawn and wait on timers used as signals
// (expiry never, woken by cancel()), so a waiter always re-checks its condition.
#include "net/quic/quic_transport.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/crypto/hmac.h"
#include "net/quic/udp_batch.h"
#include "core/socket/socket_tuning.h"

namespace corvane::quic {
namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using asio::ip::udp;

// One size for the packets ngtcp2 builds, the segment size given to the batch sender and the
// scratch buffers for single packets. flush() relies on it to place datagrams end to end, so these
// uses must change together.
constexpr size_t kDatagramSize = 1280;
constexpr uint64_t kStreamWindow = 8ull << 20;
// Several stream windows: a few streams whose readers have paused cannot hold the whole
// connection window and stall every other stream.
constexpr uint64_t kConnWindow = 4 * kStreamWindow;
// Enforced by stream_write() against conn_buffered_. Writers on all streams of a connection share
// it, so a writer can wait here even though its own stream still has peer credit.
constexpr uint64_t kSendBufferCap = 16ull << 20;  // unacknowledged bytes per connection
// A writer may queue this much beyond the peer's stream credit, so the next packet is ready
// the moment credit arrives.
constexpr uint64_t kSendSlack = 256 << 10;
// Upper bound of one copied chunk. ack_to() frees memory by whole chunks, so a large write cut
// into pieces of this size is released piece by piece as acknowledgements come in.
constexpr size_t kMaxChunk = 256 << 10;
constexpr uint64_t kPeerBidiStreams = 512;
// A relay lets one client keep many more proxied connections open at once than the client
// lets the relay open: every local connection of a laptop is one stream.
constexpr uint64_t kServerPeerBidiStreams = 8192;
// route() passes this length to the packet decoder, because a short header does not carry the
// length of its connection ID. The IDs created here, in the handshake and later through
// get_new_connection_id, must therefore have this length on the server.
constexpr size_t kCidLen = 18;  // fixed, so the server can route short headers
constexpr size_t kRecvBatch = 64;  // receive calls per wake-up (each may carry many datagrams)
// Datagrams built per burst and handed to the kernel in one call (within kMaxBatchBytes).
constexpr size_t kBurstDatagrams = kMaxBatchBytes / kDatagramSize;
// Nanoseconds of sending at the pacing rate that one flush() may build, 2 ms. At 0.0125 bytes per
// ns (100 Mbit/s) that is 25,000 bytes, or 19 whole datagrams, before the clamp to kMinBurst and
// kMaxBurst.
constexpr double kBurstTimeNs = 2e6;
constexpr size_t kMinBurst = 10;
constexpr size_t kMaxBurst = 4 * kBurstDatagrams;
// Time a client has to echo the token from send_retry(). An older token fails verification in
// route(), which answers with INVALID_TOKEN.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

// Nanoseconds on the steady clock, the time base for each timestamp given to ngtcp2. from_ts()
// turns its expiry times back into the same clock, so both have to use Clock; a wall clock could
// jump and upset the loss and idle timers.
ngtcp2_tstamp now_ts() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point from_ts(ngtcp2_tstamp ts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

void rand_bytes(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { rand_bytes(dest, len); }

std::string printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(p[i] >= 0x20 && p[i] < 0x7f ? char(p[i]) : '?');
    return s;
}

std::string alert_text(unsigned alert) {
    const char* name = gnutls_alert_get_strname(gnutls_alert_description_t(alert));
    return "alert " + std::to_string(alert) + (name ? std::string(" (") + name + ")" : "");
}

// Turns the close the peer sent into the text that ends up in close_reason(). Application closes
// are told apart by type first, because their codes are a separate number space in which 0 or
// 0x12a has no transport meaning.
std::string describe_close(const ngtcp2_connection_close_error& e) {
    std::string reason = e.reasonlen ? printable(e.reason, e.reasonlen) : "";
    std::string tail = reason.empty() ? "" : ": " + reason;
    switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        return "application close " + std::to_string(e.error_code) + tail;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
        return "idle time-out";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
        return "version negotiation failed";
    default:
        break;
    }
    if (e.error_code == 0) return "closed by peer" + tail;
    // QUIC carries a TLS alert as 0x100 plus the alert number, so masking the low byte finds the
    // whole range: 0x12a gives alert 42. This test must precede the generic hex output below.
    if ((e.error_code & ~uint64_t(0xff)) == NGTCP2_CRYPTO_ERROR)
        return "peer refused the TLS handshake: " + alert_text(unsigned(e.error_code & 0xff)) + tail;
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(e.error_code));
    return std::string("transport error ") + hex + tail;
}

// Allows `rate` events per second on average, `rate` at once at most.
class TokenBucket {
public:
    explicit TokenBucket(unsigned rate) : rate_(rate), tokens_(rate) {}
    // Refills by elapsed time, caps at rate_, then spends one token. With rate 10 and an empty
    // bucket, 0.25 s later there are 2.5 tokens: two calls succeed and 0.5 is kept. A rate of 0
    // refuses each call. There is no lock; the server calls it on its own strand.
    bool take(Clock::time_point now) {
        double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        tokens_ = std::min(double(rate_), tokens_ + elapsed * rate_);
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

private:
    unsigned rate_;
    double tokens_;
    Clock::time_point last_ = Clock::now();
};

// Datagrams for one connection, end to end in one buffer.
struct DatagramBatch {
    struct Item {
        // An offset, not a pointer: add() grows data and may move it, which would leave earlier
        // pointers dangling.
        size_t off, len;
        udp::endpoint from;
    };
    Bytes data;
    std::vector<Item> items;

    void add(const uint8_t* p, size_t n, const udp::endpoint& from) {
        items.push_back(Item{data.size(), n, from});
        data.insert(data.end(), p, p + n);
    }
};

class ConnImpl;

// CID -> connection, shared by the server's receive loop and its connections' strands.
struct Router {
    std::mutex mu;
    // Weak references, so a route does not keep a connection alive. A connection has several keys
    // here, one for each connection ID it currently answers to.
    std::unordered_map<std::string, std::weak_ptr<ConnImpl>> routes;

    void add(std::string key, std::weak_ptr<ConnImpl> c) {
        std::lock_guard lk(mu);
        routes[std::move(key)] = std::move(c);
    }
    void remove(const std::string& key) {
        std::lock_guard lk(mu);
        routes.erase(key);
    }
    // Returns null for an unknown key and also for a connection that is already being destroyed
    // but has not removed its routes yet.
    std::shared_ptr<ConnImpl> find(const std::string& key) {
        std::lock_guard lk(mu);
        auto it = routes.find(key);
        return it == routes.end() ? nullptr : it->second.lock();
    }
    // Copies strong references out under the lock so the caller can act on them without holding
    // it. A connection appears once per registered ID, so callers must tolerate repeats. Each
    // reference is moved into the result and not released here, because ~ConnImpl takes this same
    // mutex through unroute_all().
    std::vector<std::shared_ptr<ConnImpl>> all() {
        std::lock_guard lk(mu);
        std::vector<std::shared_ptr<ConnImpl>> out;
        for (auto& [k, w] : routes)
            if (auto c = w.lock()) out.push_back(std::move(c));
        return out;
    }
};

struct Credentials {
    gnutls_certificate_credentials_t cred = nullptr;
    Credentials() { gnutls_certificate_allocate_credentials(&cred); }
    ~Credentials() { gnutls_certificate_free_credentials(cred); }
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
};

// Loading the system store costs milliseconds; every connection with the same trust
// settings shares one read-only credential.
Result<std::shared_ptr<Credentials>> client_credentials(const ClientSettings& cs) {
    static std::mutex mu;
    static std::map<std::pair<bool, std::string>, std::shared_ptr<Credentials>> cache;
    // Held while the trust store loads, so several first connections with the same settings load
    // it once and the others wait for the result. Failures are not cached, so the next call tries
    // again; a success stays for the life of the process, and a CA file changed afterwards is not
    // read again.
    std::lock_guard lk(mu);
    auto key = std::make_pair(cs.use_system_trust, cs.ca_file);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    auto c = std::make_shared<Credentials>();
    if (cs.use_system_trust) (void)gnutls_certificate_set_x509_system_trust(c->cred);
    if (!cs.ca_file.empty()) {
        int rv = gnutls_certificate_set_x509_trust_file(c->cred, cs.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
        // The call returns the number of certificates loaded, so 0 is a failure too: a readable
        // file without certificates would trust nobody.
        if (rv <= 0)
            return make_error(ErrorCategory::Config, "cannot load CA file " + cs.ca_file + ": " +
                                                         (rv < 0 ? gnutls_strerror(rv) : "no certificates"));
    }
    cache.emplace(key, c);
    return c;
}

// Raw bytes in a string, used as a map key. It may contain zero bytes and is not text.
std::string cid_key(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The latest possible expiry, so a wait on this timer ends through cancel() or the timer's
// destruction and not by time.
void make_signal(asio::steady_timer& t) { t.expires_at(Clock::time_point::max()); }

// Waits until someone cancels the signal timer (its expiry is never reached).
asio::awaitable<void> wait_signal(asio::steady_timer& t) {
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await t.async_wait(token);
}

// State of one stream, shared by the connection's streams_ map and the application's StreamImpl,
// so it can outlive either. Apart from the atomic priority and the constant id, it is touched on
// the connection's strand. Received bytes go into rbuf until stream_read() takes them; written
// bytes go into sbuf until they are acknowledged.
struct StreamState {
    StreamState(int64_t sid, const Strand& ex) : id(sid), rsignal(ex), wsignal(ex) {
        make_signal(rsignal);
        make_signal(wsignal);
    }
    int64_t id;
    std::atomic<int> priority{0};

    // Receive side: bytes handed over by ngtcp2, not yet read by the application, in one
    // buffer (rbuf[rhead..]) so a packet's bytes cost a copy but no allocation.
    Bytes rbuf;
    // Bytes at the front of rbuf already read. The unread part is rbuf.size() - rhead, which
    // rbuffered mirrors.
    size_t rhead = 0;
    uint64_t rbuffered = 0;
    bool recv_fin = false;
    // Set once and then kept as the error for readers. stream_read() looks at it only after the
    // buffered bytes are used up, so data that was kept is still delivered first.
    std::optional<std::string> read_err;

    // Send side: ngtcp2 keeps pointers into these chunks until they are acknowledged.
    struct Chunk {
        uint64_t off;
        Bytes data;
    };
    std::deque<Chunk> sbuf;
    size_t first_unsent = 0;  // index into sbuf of the chunk holding send_off
    // Absolute offsets in the stream, with acked_off <= send_off <= queued_end. Bytes between the
    // first two are in flight, those between the last two wait for flush(). With 100, 150 and 300,
    // 50 bytes are in flight and 150 are unsent.
    uint64_t acked_off = 0, send_off = 0, queued_end = 0;
    // blocked means the peer's credit for this stream is used up; the extend_max_stream_data
    // callback clears it. send_dropped means the bytes have left the connection's budget, though
    // the chunks may still be in sbuf because ngtcp2 can point into them.
    bool fin_requested = false, fin_sent = false, blocked = false, send_dropped = false;
    bool listed_sendable = false;  // in the connection's sendable_ list
    std::optional<std::string> write_err;

    bool gone = false;      // ngtcp2 closed the stream
    bool orphaned = false;  // the application dropped its handle
    // Value of serve_tick_ when this stream last put something in a packet. pick_stream() takes
    // the lowest among equal priorities, which makes them take turns.
    uint64_t last_served = 0;

    asio::steady_timer rsignal, wsignal;

    // True for unsent data, and also for a FIN without data, which finish() leaves behind when
    // everything queued has already gone out.
    bool wants_send() const {
        return !send_dropped && !write_err && (send_off < queued_end || (fin_requested && !fin_sent));
    }
    uint64_t unacked() const { return send_dropped ? 0 : queued_end - acked_off; }

    // Describes the unsent bytes as up to max vectors without copying; total is their sum. With
    // chunks [0,100) and [100,300) and send_off 150, the first unsent chunk is the second, 50
    // bytes are skipped and one vector of 150 bytes results. If chunks remain beyond max, total
    // stops short of queued_end, which flush() checks before it sets FIN.
    size_t fill(ngtcp2_vec* vec, size_t max, uint64_t& total) const {
        size_t n = 0;
        total = 0;
        for (size_t i = first_unsent; i < sbuf.size() && n < max; ++i) {
            const Chunk& c = sbuf[i];
            uint64_t skip = send_off > c.off ? send_off - c.off : 0;
            if (skip >= c.data.size()) continue;
            vec[n].base = const_cast<uint8_t*>(c.data.data() + skip);
            vec[n].len = c.data.size() - skip;
            total += vec[n].len;
            ++n;
        }
        return n;
    }
    // Moves send_off and then first_unsent past the chunks that are now fully sent. Those chunks
    // stay in sbuf for retransmission until ack_to() removes them. After 150 of the bytes in
    // [0,100) and [100,300), first_unsent is 1.
    void advance(uint64_t n) {
        send_off += n;
        while (first_unsent < sbuf.size() &&
               sbuf[first_unsent].off + sbuf[first_unsent].data.size() <= send_off)
            ++first_unsent;
    }
    // Frees chunks that are acknowledged to their last byte; a partly acknowledged chunk stays
    // whole. Removing the front shifts the indices, so first_unsent goes down with each pop, and
    // the test for first_unsent > 0 keeps it from wrapping below zero.
    void ack_to(uint64_t off) {
        acked_off = std::max(acked_off, off);
        while (!sbuf.empty() && sbuf.front().off + sbuf.front().data.size() <= acked_off &&
               first_unsent > 0) {
            sbuf.pop_front();
            --first_unsent;
        }
    }
    void wake() {
        rsignal.cancel();
        wsignal.cancel();
    }
};

struct ServerCore;

// One place in the server's connection budget, given back when the connection closes or is
// destroyed, whichever comes first.
class ConnectionSlot {
public:
    // Counts itself in on construction. The counter is shared ownership, so a connection that
    // outlives the server object can still give its place back.
    explicit ConnectionSlot(std::shared_ptr<std::atomic<size_t>> live) : live_(std::move(live)) { ++*live_; }
    ~ConnectionSlot() { --*live_; }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    std::shared_ptr<std::atomic<size_t>> live_;
};

// One QUIC connection, client or server. Input arrives through handle_packet(), stream calls or
// timers, and each of these paths ends in after_io(), which sends what ngtcp2 allows and sets the
// next timer. Callbacks from ngtcp2 only change state and cancel signals. finish_close() is the
// common end of the closing paths. Public methods may run on other threads, so they post to
// strand_ or read atomics and mutex-guarded fields.
class ConnImpl : public Connection, public std::enable_shared_from_this<ConnImpl> {
public:
    ConnImpl(Strand strand, bool server, std::shared_ptr<udp::socket> sock, udp::endpoint local,
             udp::endpoint remote)
        : strand_(std::move(strand)),
          server_(server),
          sock_(std::move(sock)),
          fd_(sock_->native_handle()),
          local_(local),
          remote_(remote),
          timer_(strand_),
          retry_timer_(strand_),
          linger_timer_(strand_),
          admit_timer_(strand_),
          signal_(strand_),
          admitted_(!server) {
        make_signal(signal_);
        // Looks conn_ up at call time, because conn_ is still null when this is set. The GnuTLS
        // glue reaches the ngtcp2 connection through this reference, so the object must stay at
        // one address.
        conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ConnImpl*>(r->user_data)->conn_; };
        conn_ref_.user_data = this;
    }

    ~ConnImpl() override {
        if (conn_ && !closed_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
            !ngtcp2_conn_is_in_draining_period(conn_)) {
            // Nobody can reach this connection any more: tell the peer instead of leaving it to
            // time out.
            ngtcp2_connection_close_error ccerr;
            static const char kWhy[] = "connection released";
            ngtcp2_connection_close_error_set_application_error(
                &ccerr, 0, reinterpret_cast<const uint8_t*>(kWhy), sizeof kWhy - 1);
            send_close(ccerr);
        }
        unroute_all();
        // ngtcp2 holds the TLS session as its native handle, so the connection goes first. The
        // credentials are members and are released after this body, when the session that refers
        // to them is gone.
        if (conn_) ngtcp2_conn_del(conn_);
        if (tls_) gnutls_deinit(tls_);
    }

    // ---- set-up (before the connection is shared with any other thread) ----

    Result<Unit> init_client(const ClientSettings& cs) {
        if (cs.server_name.empty()) return make_error(ErrorCategory::Config, "QUIC server name is empty");
        auto loaded = client_credentials(cs);
        if (!loaded) return loaded.error();
        // Kept as a member because GnuTLS stores only a reference to the credentials in the
        // session.
        client_cred_ = *loaded;
        auto cred = client_cred_->cred;
        if (gnutls_init(&tls_, GNUTLS_CLIENT) != 0) return make_error(ErrorCategory::Io, "gnutls_init failed");
        if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv != 0)
            return make_error(ErrorCategory::Config, std::string("TLS priority: ") + gnutls_strerror(rv));
        if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0)
            return make_error(ErrorCategory::Io, "cannot configure the TLS session for QUIC");
        gnutls_session_set_ptr(tls_, &conn_ref_);
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred);
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                            unsigned(kAlpn.size())};
        // With the mandatory flag the handshake fails if no common protocol is found, so a server
        // speaking something else over QUIC is not mistaken for ours.
        gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
        gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, cs.server_name.data(), cs.server_name.size());
        // Makes GnuTLS check the chain and the host name during the handshake. A mismatch then
        // surfaces as NGTCP2_ERR_CRYPTO, and on_conn_error() reads the verification status for the
        // message.
        gnutls_session_set_verify_cert(tls_, cs.server_name.c_str(), 0);

        ngtcp2_cid dcid, scid;
        dcid.datalen = scid.datalen = kCidLen;
        rand_bytes(dcid.data, kCidLen);
        rand_bytes(scid.data, kCidLen);
        rand_bytes(reset_secret_.data(), reset_secret_.size());

        ngtcp2_callbacks cb = base_callbacks();
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        ngtcp2_settings settings = base_settings();
        ngtcp2_transport_params params = base_params();
        ngtcp2_path path = fixed_path();
        int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                        &params, nullptr, this);
        if (rv != 0) return make_error(ErrorCategory::Io, std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv));
        ngtcp2_conn_set_tls_native_handle(conn_, tls_);
        // Keep-alive packets every 4 s of silence against an idle limit of 25 s: a quiet but
        // healthy connection stays open, and a few lost keep-alives do not end it.
        ngtcp2_conn_set_keep_alive_timeout(conn_, 4 * NGTCP2_SECONDS);
        return Unit{};
    }

    // hd is the client's Initial carrying a valid Retry token; odcid is the destination it
    // first chose, recovered from that token.
    Result<Unit> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& odcid, std::shared_ptr<Credentials> cred,
                             std::shared_ptr<Router> router, std::weak_ptr<ServerCore> core,
                             const std::array<uint8_t, 32>& secret, std::unique_ptr<ConnectionSlot> slot) {
        slot_ = std::move(slot);
        server_cred_ = std::move(cred);
        router_ = std::move(router);
        core_ = std::move(core);
        // The same secret for all connections of the server, so send_stateless_reset() can compute
        // a connection's token from its ID alone, with no record of the connection.
        reset_secret_ = secret;
        if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_TICKETS) != 0)
            return make_error(ErrorCategory::Io, "gnutls_init failed");
        if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv != 0)
            return make_error(ErrorCategory::Config, std::string("TLS priority: ") + gnutls_strerror(rv));
        if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0)
            return make_error(ErrorCategory::Io, "cannot configure the TLS session for QUIC");
        gnutls_session_set_ptr(tls_, &conn_ref_);
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, server_cred_->cred);
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                            unsigned(kAlpn.size())};
        gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);

        ngtcp2_cid scid;
        scid.datalen = kCidLen;
        rand_bytes(scid.data, kCidLen);

        ngtcp2_callbacks cb = base_callbacks();
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        // Called when ngtcp2 retires one of our IDs; without it the router would collect dead keys
        // as the peer rotates IDs.
        cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
            static_cast<ConnImpl*>(ud)->unroute(cid_key(cid->data, cid->datalen));
            return 0;
        };
        ngtcp2_settings settings = base_settings();
        settings.handshake_timeout = 10 * NGTCP2_SECONDS;
        settings.token = hd.token;  // the address is validated
        ngtcp2_transport_params params = base_params();
        // Until admit(): the login stream only, and no more bytes than a login needs.
        params.initial_max_streams_bidi = 1;
        params.initial_max_data = kUnadmittedWindow;
        // After a Retry the client compares these IDs with the ones it saw: the destination it
        // first chose and the ID from the Retry packet. A mismatch makes it abandon the handshake.
        params.original_dcid = odcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        params.disable_active_migration = 1;
        params.stateless_reset_token_present = 1;
        ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret_.data(),
                                                     reset_secret_.size(), &scid);
        ngtcp2_path path = fixed_path();
        int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                        nullptr, this);
        if (rv != 0) return make_error(ErrorCategory::Io, std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv));
        ngtcp2_conn_set_tls_native_handle(conn_, tls_);
        ngtcp2_conn_set_keep_alive_timeout(conn_, 4 * NGTCP2_SECONDS);
        // The client keeps addressing hd.dcid, the ID from the Retry, until it has seen our reply,
        // and then switches to scid. Both need a route, or its repeated Initials would be taken
        // for new connections.
        route(cid_key(hd.dcid.data, hd.dcid.datalen));
        route(cid_key(scid.data, scid.datalen));
        return Unit{};
    }

    // ---- Connection ----

    asio::awaitable<Result<std::shared_ptr<Stream>>> open_bidi_stream() override;
    asio::awaitable<Result<std::shared_ptr<Stream>>> accept_bidi_stream() override;

    // The first caller wins and later calls return at once, so the stated reason is the first one.
    // closed() is true from here on, while the close packet and the waking of waiters follow on
    // the strand.
    void close(uint64_t app_code, std::string_view reason) override {
        bool expected = false;
        if (!public_closed_.compare_exchange_strong(expected, true)) return;
        set_reason("closed locally: application close " + std::to_string(app_code) +
                   (reason.empty() ? "" : ": " + std::string(reason)));
        auto self = shared_from_this();
        asio::post(strand_, [self, app_code, why = std::string(reason)] { self->do_close(app_code, why); });
    }
    bool closed() const override { return public_closed_.load(); }
    asio::awaitable<void> wait_closed() override {
        auto op = asio::co_spawn(strand_, wait_closed_on_strand(shared_from_this()), asio::use_awaitable);
        // The posted coroutine holds its own reference to the connection, so it stays alive until
        // the wait is over even if the caller drops its pointer.
        co_await std::move(op);
    }
    std::string close_reason() const override {
        std::lock_guard lk(info_mu_);
        return reason_;
    }
    std::chrono::nanoseconds smoothed_rtt() const override { return std::chrono::nanoseconds(srtt_ns_.load()); }
    udp::endpoint remote() const override { return remote_; }

    // Posted, so the larger limits apply slightly later than this returns. On a client it does
    // nothing, as clients start out admitted.
    void admit() override {
        if (!server_) return;
        auto self = shared_from_this();
        asio::post(strand_, [self] { self->do_admit(); });
    }

    // Bounds the time from the validated Initial to admit(), handshake and login together. The
    // reason is recorded before do_close(), which passes close_reason() on and would otherwise
    // have none to report.
    void start_admit_deadline(std::chrono::milliseconds limit) {
        admit_timer_.expires_after(limit);
        std::weak_ptr<ConnImpl> weak = weak_from_this();
        admit_timer_.async_wait([weak](std::error_code ec) {
            auto c = weak.lock();
            if (!c || ec || c->admitted_ || c->closed_) return;
            c->set_reason("closed locally: login timed out");
            c->public_closed_ = true;
            c->do_close(1, "login timed out");
        });
    }

    // ---- stream operations (run on the strand) ----

    asio::awaitable<Result<size_t>> stream_read(std::shared_ptr<ConnImpl> self, std::shared_ptr<StreamState> s,
                                                std::span<uint8_t> buf);
    asio::awaitable<Result<Unit>> stream_write(std::shared_ptr<ConnImpl> self, std::shared_ptr<StreamState> s,
                                               ByteView data);
    // Repeated calls and calls after a write error do nothing. The FIN goes out after the data
    // already queued; if none is left, wants_send() still lists the stream for a FIN on its own.
    void stream_finish(const std::shared_ptr<StreamState>& s) {
        if (s->fin_requested || s->write_err) return;
        s->fin_requested = true;
        list_sendable(s);
        schedule_flush();
    }
    // Abandons both directions. The buffers leave the budgets first; the chunks themselves stay
    // until ngtcp2 closes the stream, since it may still refer to them. ngtcp2 is told only while
    // it still knows the stream.
    void stream_reset(const std::shared_ptr<StreamState>& s, uint64_t code) {
        if (!s->write_err) s->write_err = "stream reset locally";
        if (!s->read_err && !s->recv_fin) s->read_err = "stream reset locally";
        drop_send(*s);
        drop_recv(*s);
        if (conn_ && !closed_ && !s->gone) ngtcp2_conn_shutdown_stream(conn_, s->id, code);
        s->wake();
        schedule_flush();
    }
    // Runs when the application's handle is gone. From then on on_stream_data() returns the credit
    // of late bytes at once, because no reader is left to do it.
    void stream_released(const std::shared_ptr<StreamState>& s) {
        s->orphaned = true;
        if (!conn_ || closed_ || s->gone) {
            drop_recv(*s);
            return;
        }
        if (!s->recv_fin && !s->read_err) ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
        drop_recv(*s);
        // Data already queued with finish() is still delivered; anything else is abandoned.
        if (!s->fin_requested && !s->write_err) {
            ngtcp2_conn_shutdown_stream_write(conn_, s->id, 0);
            s->write_err = "stream released";
            drop_send(*s);
        }
        schedule_flush();
    }

    // ---- event loop ----

    asio::awaitable<Result<Unit>> run_client_handshake(std::shared_ptr<ConnImpl> self,
                                                      std::chrono::milliseconds limit) {
        arm_read();
        after_io();
        asio::steady_timer deadline(strand_);
        deadline.expires_after(limit);
        std::weak_ptr<ConnImpl> weak = self;
        auto on_deadline = [weak, limit](std::error_code ec) {
            auto c = weak.lock();
            if (!c || ec || c->handshake_done_ || c->closed_) return;
            // Only selects the error category afterwards; the text comes from close_reason().
            c->timed_out_ = true;
            c->fail_and_close("handshake timed out after " + std::to_string(limit.count()) + " ms", 0, nullptr);
        };
        deadline.async_wait(on_deadline);
        while (!handshake_done_ && !closed_) co_await wait_signal(signal_);
        deadline.cancel();
        if (handshake_done_ && !closed_) co_return Unit{};
        std::string why = close_reason();
        co_return make_error(timed_out_ ? ErrorCategory::Timeout : ErrorCategory::Io,
                             "QUIC handshake with " + endpoint_text(remote_) + " failed: " + why);
    }

    // Server: datagrams routed to this connection by the receive loop.
    void on_datagrams(const DatagramBatch& batch) {
        if (closed_) {
            if (!close_pkt_.empty()) (void)send_datagram(close_pkt_.data(), close_pkt_.size());
            return;
        }
        for (const auto& d : batch.items) {
            handle_packet(batch.data.data() + d.off, d.len, d.from);
            if (closed_) break;
        }
        after_io();
    }

    static std::string endpoint_text(const udp::endpoint& ep) {
        auto a = ep.address().to_string();
        return (ep.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(ep.port());
    }

    bool handshake_done_ = false;
    bool handshake_reported_ = false;
    Strand strand_;

private:
    friend struct ServerCore;
    friend class StreamImpl;

    // ---- ngtcp2 configuration ----

    ngtcp2_path fixed_path() {
        ngtcp2_path p{};
        p.local.addr = local_.data();
        p.local.addrlen = ngtcp2_socklen(local_.size());
        p.remote.addr = remote_.data();
        p.remote.addrlen = ngtcp2_socklen(remote_.size());
        return p;
    }

    static ngtcp2_settings base_settings() {
        ngtcp2_settings s;
        ngtcp2_settings_default(&s);
        s.initial_ts = now_ts();
        s.cc_algo = NGTCP2_CC_ALGO_BBR;
        // The assumption before the first sample. srtt_ns_ starts at the same 500 ms, so
        // smoothed_rtt() agrees with it.
        s.initial_rtt = 500 * NGTCP2_MILLISECONDS;
        // Fixed datagram size, no path-MTU discovery: this release cannot recover from a
        // path-MTU drop after discovery.
        s.max_tx_udp_payload_size = kDatagramSize;
        s.no_tx_udp_payload_size_shaping = 1;
        s.no_pmtud = 1;
        s.rand_ctx.native_handle = nullptr;
        return s;
    }

    // Limits this side grants the peer. Clients use them as they are; init_server() lowers the
    // stream count and the connection window until admit().
    static ngtcp2_transport_params base_params() {
        ngtcp2_transport_params p;
        ngtcp2_transport_params_default(&p);
        p.initial_max_stream_data_bidi_local = kStreamWindow;
        p.initial_max_stream_data_bidi_remote = kStreamWindow;
        p.initial_max_stream_data_uni = kStreamWindow;
        p.initial_max_data = kConnWindow;
        p.initial_max_streams_bidi = kPeerBidiStreams;
        p.initial_max_streams_uni = 0;
        // The idle message in on_timer() spells out this figure, so change both together.
        p.max_idle_timeout = 25 * NGTCP2_SECONDS;
        return p;
    }

    static ConnImpl* me(void* ud) { return static_cast<ConnImpl*>(ud); }

    static ngtcp2_callbacks base_callbacks() {
        ngtcp2_callbacks cb{};
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = rand_cb;
        cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
            auto* c = me(ud);
            rand_bytes(cid->data, cidlen);
            cid->datalen = cidlen;
            // The token must come from the same secret that ServerCore uses for resets; otherwise
            // the peer would not recognise a reset for this ID.
            if (ngtcp2_crypto_generate_stateless_reset_token(token, c->reset_secret_.data(), c->reset_secret_.size(),
                                                             cid) != 0)
                return int(NGTCP2_ERR_CALLBACK_FAILURE);
            // Registered before the ID is announced to the peer, so the first datagram that uses
            // it already finds its connection.
            if (c->server_) c->route(cid_key(cid->data, cid->datalen));
            return 0;
        };
        // Only records the outcome, because the connection must not be written or closed from
        // inside ngtcp2. handle_packet() acts on the two flags once the read call has returned.
        cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
            auto* c = me(ud);
            gnutls_datum_t proto{};
            if (gnutls_alpn_get_selected_protocol(c->tls_, &proto) != 0 || proto.size != kAlpn.size() ||
                std::memcmp(proto.data, kAlpn.data(), kAlpn.size()) != 0)
                c->alpn_bad_ = true;
            c->handshake_flag_ = true;
            return 0;
        };
        cb.stream_open = [](ngtcp2_conn*, int64_t sid, void* ud) {
            me(ud)->on_stream_open(sid);
            return 0;
        };
        cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                                 size_t len, void* ud, void*) {
            me(ud)->on_stream_data(sid, flags, data, len);
            return 0;
        };
        cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t sid, uint64_t off, uint64_t len, void* ud, void*) {
            me(ud)->on_acked(sid, off, len);
            return 0;
        };
        cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* ud, void*) {
            me(ud)->on_stream_close(sid, flags, code);
            return 0;
        };
        cb.stream_reset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* ud, void*) {
            me(ud)->on_stream_reset(sid, code);
            return 0;
        };
        cb.stream_stop_sending = [](ngtcp2_conn*, int64_t sid, uint64_t code, void* ud, void*) {
            me(ud)->on_stop_sending(sid, code);
            return 0;
        };
        // New credit for one stream: it becomes eligible for pick_stream() again and its writer
        // may queue more. No flush is needed here, as the packet that brought the credit is
        // followed by after_io().
        cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
            auto* c = me(ud);
            if (auto it = c->streams_.find(sid); it != c->streams_.end()) {
                it->second->blocked = false;
                c->list_sendable(it->second);
                it->second->wsignal.cancel();
            }
            return 0;
        };
        // The peer allows more streams, so callers waiting in open_on_strand() try again.
        cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* ud) {
            me(ud)->signal_.cancel();
            return 0;
        };
        return cb;
    }

    // The lowest bit of a stream ID is 0 for client-initiated streams and 1 for server-initiated
    // ones. On the server, stream 4 is remote and stream 1 is its own; on a client it is the other
    // way round.
    bool is_remote_stream(int64_t sid) const { return bool(sid & 1) != server_; }

    // ---- callbacks (inside ngtcp2; must not call read/write) ----

    std::shared_ptr<StreamState> find_stream(int64_t sid) {
        auto it = streams_.find(sid);
        return it == streams_.end() ? nullptr : it->second;
    }

    // Announces streams the peer opened. The second ID bit marks one-way streams, which this side
    // does not offer, so they are ignored. The new state sits in streams_ for the callbacks and in
    // incoming_ until someone accepts it.
    void on_stream_open(int64_t sid) {
        if (!is_remote_stream(sid) || (sid & 2)) return;
        auto s = std::make_shared<StreamState>(sid, strand_);
        streams_[sid] = s;
        incoming_.push_back(s);
        signal_.cancel();
    }

    void on_stream_data(int64_t sid, uint32_t flags, const uint8_t* data, size_t len) {
        auto s = find_stream(sid);
        if (!s || s->orphaned || s->read_err) {
            // Nobody will read these bytes: give the connection credit back at once.
            ngtcp2_conn_extend_max_offset(conn_, len);
            if (s && !s->gone) ngtcp2_conn_extend_max_stream_offset(conn_, sid, len);
            return;
        }
        if (len) {
            // Reclaim the consumed front once it outweighs what is left.
            if (s->rhead > 0 && s->rhead >= s->rbuf.size() - s->rhead) {
                s->rbuf.erase(s->rbuf.begin(), s->rbuf.begin() + ptrdiff_t(s->rhead));
                s->rhead = 0;
            }
            s->rbuf.insert(s->rbuf.end(), data, data + len);
            s->rbuffered += len;
        }
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
        s->rsignal.cancel();
    }

    // Acknowledged bytes leave both the stream's chunks and the connection's budget. If the stream
    // was dropped, drop_send() has already subtracted them, and doing it again would take room
    // from other streams.
    void on_acked(int64_t sid, uint64_t off, uint64_t len) {
        auto s = find_stream(sid);
        if (!s) return;
        bool was_full = conn_buffered_ >= kSendBufferCap;
        if (!s->send_dropped) conn_buffered_ -= std::min(conn_buffered_, len);
        s->ack_to(off + len);
        s->wsignal.cancel();
        // Only when the budget falls back below its cap can writers of other streams have been
        // waiting for it, so the wake-up of all streams is limited to that moment.
        if (was_full && conn_buffered_ < kSendBufferCap)
            for (auto& [id, st] : streams_) st->wsignal.cancel();
    }

    // ngtcp2 is done with the stream in both directions. The state leaves streams_ but lives on
    // while the application holds a handle, so buffered data can still be read.
    void on_stream_close(int64_t sid, uint32_t flags, uint64_t code) {
        auto it = streams_.find(sid);
        if (is_remote_stream(sid) && !(sid & 2)) {
            // An unadmitted peer gets no stream back for the one it closed until admit().
            if (admitted_) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
            else ++held_stream_credit_;
        }
        if (it == streams_.end()) return;
        auto s = it->second;
        streams_.erase(it);
        s->gone = true;
        std::string why = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                              ? "stream closed with code " + std::to_string(code)
                              : "stream closed";
        // A receive side that ended with FIN is complete and gets no error. Otherwise a reader
        // would mistake a cut-off stream for a finished one.
        if (!s->recv_fin && !s->read_err) s->read_err = why;
        // Data or a FIN that never went out means the writer must learn of the close. If
        // everything was sent, no error is recorded.
        if (s->wants_send() || (s->send_off < s->queued_end && !s->send_dropped)) {
            if (!s->write_err) s->write_err = why;
        }
        drop_send(*s);
        // ngtcp2 has let go of the stream, so its pointers into the chunks are no longer used and
        // the memory can go. drop_send() alone leaves the chunks in place for this reason.
        s->sbuf.clear();
        s->first_unsent = 0;
        if (s->orphaned) drop_recv(*s);
        std::erase(incoming_, s);
        s->wake();
    }

    // The peer gave up its sending side, so unread bytes are discarded and their credit is
    // returned. Our own sending direction is not affected.
    void on_stream_reset(int64_t sid, uint64_t code) {
        auto s = find_stream(sid);
        if (!s) return;
        if (!s->read_err) s->read_err = "stream reset by peer (code " + std::to_string(code) + ")";
        drop_recv(*s);
        s->rsignal.cancel();
    }

    // The peer no longer wants our data. Queued bytes leave the budget and the writer gets the
    // error, while reading goes on as before.
    void on_stop_sending(int64_t sid, uint64_t code) {
        auto s = find_stream(sid);
        if (!s) return;
        if (!s->write_err) s->write_err = "peer stopped reading (code " + std::to_string(code) + ")";
        drop_send(*s);
        s->wsignal.cancel();
    }

    // Bytes that will never be sent or acknowledged leave the connection's send budget.
    void drop_send(StreamState& s) {
        if (s.send_dropped) return;
        conn_buffered_ -= std::min(conn_buffered_, s.queued_end - s.acked_off);
        s.send_dropped = true;
        for (auto& [id, st] : streams_) st->wsignal.cancel();
    }
    // Unread bytes still count against the peer's connection credit; return it.
    void drop_recv(StreamState& s) {
        if (s.rbuffered && conn_ && !closed_) ngtcp2_conn_extend_max_offset(conn_, s.rbuffered);
        // Swapping with an empty buffer releases the memory, which clear() would keep.
        Bytes().swap(s.rbuf);
        s.rhead = 0;
        s.rbuffered = 0;
    }

    // ---- packets in ----

    void arm_read() {
        if (server_ || closed_) return;
        std::weak_ptr<ConnImpl> weak = weak_from_this();
        sock_->async_wait(udp::socket::wait_read, [weak](std::error_code ec) {
            if (auto c = weak.lock()) c->on_readable(ec);
        });
    }

    void on_readable(std::error_code ec) {
        if (ec) return;
        std::array<uint8_t, kMaxBatchBytes> buf;
        // The bound lets timers and stream calls run between batches under heavy traffic. Data
        // left in the socket makes the next wait complete at once.
        for (size_t i = 0; i < kRecvBatch; ++i) {
            auto got = receive_batch(fd_, buf.data(), buf.size(), nullptr, nullptr);
            if (got.error) {
                // A connected UDP socket reports that nobody listens on the port. Before the
                // handshake is done this ends the attempt at once instead of waiting for the
                // deadline. No close packet is sent, as there is no one to receive it.
                if (got.error == ECONNREFUSED && !handshake_done_ && !closed_) {
                    fail_and_close("connection refused by " + endpoint_text(remote_), 0, nullptr, false);
                    return;
                }
                break;
            }
            if (closed_) {
                if (!close_pkt_.empty()) (void)send_datagram(close_pkt_.data(), close_pkt_.size());
                continue;
            }
            for_each_datagram(buf.data(), got, [&](const uint8_t* p, size_t n) {
                if (!closed_) handle_packet(p, n, remote_);
            });
        }
        if (!closed_) after_io();
        if (!sock_closed_) arm_read();
    }

    // Feeds one datagram to ngtcp2, which runs the callbacks above before it returns. Things those
    // callbacks may not do themselves, such as finishing or refusing the handshake, happen here
    // afterwards. The connection may be closed on return, so callers check closed_ before the next
    // datagram.
    void handle_packet(const uint8_t* data, size_t len, udp::endpoint from) {
        ngtcp2_path path = fixed_path();
        path.remote.addr = from.data();
        path.remote.addrlen = ngtcp2_socklen(from.size());
        ngtcp2_pkt_info pi{};
        int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
        if (rv != 0) {
            on_conn_error(rv);
            return;
        }
        if (handshake_flag_ && !handshake_reported_) {
            // Set before the protocol check, so the outcome of the handshake is handled once,
            // whichever way it goes.
            handshake_reported_ = true;
            if (alpn_bad_) {
                // 120 is the TLS alert no_application_protocol, carried as 0x100 + 120 = 0x178.
                fail_and_close("peer did not select ALPN \"crq1\"", NGTCP2_CRYPTO_ERROR | 120, nullptr);
                return;
            }
            handshake_done_ = true;
            signal_.cancel();
            if (server_) notify_server_ready();
        }
    }

    // Maps a failed read to a way of closing. When the peer has closed, or ngtcp2 says to drop the
    // connection, finish_close() is called directly and nothing is sent; the other cases tell the
    // peer why through fail_and_close().
    void on_conn_error(int rv) {
        switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
            finish_close(describe_close(ccerr));
            return;
        }
        case NGTCP2_ERR_CLOSING:
            finish_close("connection closing");
            return;
        case NGTCP2_ERR_DROP_CONN:
            finish_close("connection dropped");
            return;
        case NGTCP2_ERR_CRYPTO: {
            uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            std::string text;
            // A nonzero status means the certificate was the cause, which is more useful to the
            // user than the bare alert number.
            unsigned status = tls_ ? gnutls_session_get_verify_cert_status(tls_) : 0;
            if (status != 0) {
                gnutls_datum_t out{};
                if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
                    text = "certificate verification failed: " + std::string(reinterpret_cast<char*>(out.data), out.size);
                    gnutls_free(out.data);
                } else {
                    text = "certificate verification failed";
                }
            } else {
                text = "TLS handshake failed: " + alert_text(alert);
            }
            fail_and_close(text, NGTCP2_CRYPTO_ERROR | alert, nullptr);
            return;
        }
        default:
            // Passing the library error lets ngtcp2 choose the matching transport code for the
            // close packet.
            fail_and_close(std::string("QUIC error: ") + ngtcp2_strerror(rv), 0, &rv);
            return;
        }
    }

    // ---- packets out ----

    BatchSender::Outcome send_burst(const uint8_t* p, size_t n) {
        // Claims success once the network is released, so the caller discards the bytes and does
        // not start the retry timer.
        if (sock_closed_) return BatchSender::Outcome::Sent;
        // The server shares one unconnected socket among its connections and names the destination
        // each time. A client's socket is connected, so it needs no address.
        return server_ ? sender_.send(p, n, kDatagramSize, remote_.data(), socklen_t(remote_.size()))
                       : sender_.send(p, n, kDatagramSize, nullptr, 0);
    }

    // For single packets such as a close. False means only that the socket buffer was full; other
    // errors return true.
    bool send_datagram(const uint8_t* p, size_t n) {
        if (sock_closed_) return true;
        ssize_t r;
        do {
            r = server_ ? ::sendto(fd_, p, n, MSG_DONTWAIT, remote_.data(), remote_.size())
                        : ::send(fd_, p, n, MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        // Other failures count as loss; QUIC recovers or times out.
        return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS));
    }

    // Only streams with something to send are looked at per packet; a stream leaves the list
    // here once it has nothing to send or is blocked, and comes back through list_sendable.
    std::shared_ptr<StreamState> pick_stream(bool conn_credit) {
        std::shared_ptr<StreamState> best;
        int best_prio = 0;
        for (size_t i = 0; i < sendable_.size();) {
            auto& s = sendable_[i];
            if (s->blocked || !s->wants_send()) {
                s->listed_sendable = false;
                s = std::move(sendable_.back());
                sendable_.pop_back();
                continue;
            }
            ++i;
            // Without connection credit, streams with data stay on the list. No callback reports
            // new connection credit; the flush after the packet that brings it finds them here.
            if (!conn_credit && s->send_off < s->queued_end) continue;  // only a bare FIN can go
            int p = s->priority.load(std::memory_order_relaxed);
            if (!best || p > best_prio || (p == best_prio && s->last_served < best->last_served)) {
                best = s;
                best_prio = p;
            }
        }
        return best;
    }

    void flush() {
        if (!conn_ || closed_) return;
        // A refused burst is already counted as sent by ngtcp2, so it must leave before anything
        // new. Returning here while the socket is full also limits what waits in pending_ to one
        // burst.
        if (!pending_.empty()) {
            if (send_burst(pending_.data(), pending_.size()) == BatchSender::Outcome::Full) {
                arm_retry();
                return;
            }
            pending_.clear();
        }
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        // Datagrams are built end to end and leave in one call per burst; only the last of a
        // burst may be shorter than kDatagramSize.
        uint8_t* burst = burst_buf_.get();
        size_t used = 0;
        auto send_built = [&] {
            if (used == 0) return true;
            bool ok = send_burst(burst, used) == BatchSender::Outcome::Sent;
            if (!ok) {
                pending_.assign(burst, burst + used);
                arm_retry();
            }
            used = 0;
            return ok;
        };
        // One timestamp for the whole run. The same value goes to ngtcp2_conn_update_pkt_tx_time()
        // at the end, which works out from the bytes sent when the next packet may go.
        ngtcp2_tstamp ts = now_ts();
        // A burst carries kBurstTime at the pacing rate (at least the library's quantum and 10
        // datagrams): timer wake-ups come tens to hundreds of microseconds late, and bursts much
        // shorter than that lose most of the rate BBR asked for, which then shrinks its estimate
        // and the rate with it. The pacing delay scales with the bytes sent, so the average rate
        // is still the one BBR set.
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(conn_, &st);
        size_t by_rate = size_t(st.pacing_rate * kBurstTimeNs / double(kDatagramSize));  // bytes per ns
        size_t by_quantum = ngtcp2_conn_get_send_quantum(conn_) / kDatagramSize;
        // A low rate still yields 10 datagrams: 0.001 bytes per ns gives 2,000 bytes, or 1 by
        // rate, and is raised to kMinBurst unless the quantum is larger.
        size_t max_pkts = std::clamp<size_t>(std::max(by_rate, by_quantum), kMinBurst, kMaxBurst);
        size_t sent = 0;
        // Each pass offers one stream's data to the packet being built. With no stream chosen, sid
        // is -1 and the call writes only acknowledgements and control frames, or completes a
        // packet begun in an earlier pass.
        for (;;) {
            auto s = pick_stream(ngtcp2_conn_get_max_data_left(conn_) > 0);
            std::array<ngtcp2_vec, 16> vec;
            size_t nvec = 0;
            uint64_t total = 0;
            bool fin = false;
            int64_t sid = -1;
            if (s) {
                nvec = s->fill(vec.data(), vec.size(), total);
                // FIN may be set only if the vectors reach the end of the queued data. With 20
                // chunks waiting, the first 16 fill the array, total falls short of queued_end and
                // FIN has to wait for a later pass.
                fin = s->fin_requested && !s->fin_sent && s->send_off + total == s->queued_end;
                sid = s->id;
            }
            // MORE lets ngtcp2 keep a packet open for data of further streams, so several small
            // writes share one datagram.
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
            ngtcp2_ssize ndatalen = -1;
            ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, burst + used, kDatagramSize,
                                                            &ndatalen, flags, sid, vec.data(), nvec, ts);
            if (nwrite < 0) {
                switch (nwrite) {
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                    // pick_stream() now takes the stream off the list, so the next pass goes on
                    // with another one; without the flag the loop would pick it again and again.
                    s->blocked = true;
                    continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    if (!s->write_err) s->write_err = "stream is closed for writing";
                    drop_send(*s);
                    s->wsignal.cancel();
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    // The data was accepted but the packet has room left. The loop has to go on
                    // calling until ngtcp2 returns a finished packet; used must not move yet.
                    account_sent(*s, uint64_t(ndatalen), fin, total);
                    continue;
                default: {
                    int rv = int(nwrite);
                    fail_and_close(std::string("QUIC error: ") + ngtcp2_strerror(rv), 0, &rv);
                    return;
                }
                }
            }
            if (s && ndatalen >= 0) account_sent(*s, uint64_t(ndatalen), fin, total);
            // Nothing to send, or congestion control and pacing forbid it for now. In the second
            // case arm_timer() picks up the time to continue.
            if (nwrite == 0) break;
            used += size_t(nwrite);
            // The batch sender cuts the buffer every kDatagramSize bytes, so a short datagram has
            // to be the last one: 1280 + 1280 + 700 goes out as 3,260 bytes. The second test ends
            // the burst when another full datagram might not fit.
            bool last_of_burst = size_t(nwrite) < kDatagramSize || used + kDatagramSize > kMaxBatchBytes;
            if (last_of_burst && !send_built()) break;
            if (++sent >= max_pkts) break;
        }
        // Sends a burst that was still being filled when the loop ended. After a refused burst
        // used is already 0, so this does nothing then.
        send_built();
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    }

    // Records how much of the offered data went into a packet. If 3,000 bytes with FIN were
    // offered and 1,200 fitted, the FIN was not sent and stays due for the next pass.
    void account_sent(StreamState& s, uint64_t n, bool fin, uint64_t total) {
        s.advance(n);
        if (fin && n == total) s.fin_sent = true;
        s.last_served = ++serve_tick_;
    }

    // Tries again after 1 ms when the socket buffer was full. Repeated calls share one wait, and
    // the handler goes through after_io(), whose flush() sends pending_ first.
    void arm_retry() {
        if (retry_armed_) return;
        retry_armed_ = true;
        retry_timer_.expires_after(std::chrono::milliseconds(1));
        std::weak_ptr<ConnImpl> weak = weak_from_this();
        retry_timer_.async_wait([weak](std::error_code) {
            if (auto c = weak.lock()) {
                c->retry_armed_ = false;
                c->after_io();
            }
        });
    }

    // Sets the timer to the moment ngtcp2 next wants attention, for loss, acknowledgement, pacing
    // or idle. It runs after each after_io(), so an unchanged expiry returns early and saves
    // cancelling and starting the wait again.
    void arm_timer() {
        if (!conn_ || closed_) return;
        ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
        if (exp == armed_expiry_) return;
        armed_expiry_ = exp;
        uint64_t gen = ++timer_gen_;
        // ngtcp2 uses this value for "no deadline".
        if (exp == UINT64_MAX) {
            timer_.cancel();
            return;
        }
        timer_.expires_at(from_ts(exp));
        std::weak_ptr<ConnImpl> weak = weak_from_this();
        timer_.async_wait([weak, gen](std::error_code ec) {
            auto c = weak.lock();
            // A handler queued before a re-arm still runs, possibly with success.
            if (!c || ec || gen != c->timer_gen_) return;
            c->on_timer();
        });
    }

    void on_timer() {
        // The wait is used up, so the remembered expiry is cleared; otherwise arm_timer() would
        // skip setting the timer if ngtcp2 reported the same time again.
        armed_expiry_ = 0;
        if (!conn_ || closed_) return;
        int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
        if (rv != 0) {
            if (rv == NGTCP2_ERR_IDLE_CLOSE)
                finish_close("idle time-out: nothing heard from " + endpoint_text(remote_) + " for 25 s");
            else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
                finish_close("handshake timed out");
            else
                fail_and_close(std::string("QUIC error: ") + ngtcp2_strerror(rv), 0, &rv);
            return;
        }
        after_io();
    }

    // The step that ends each entry into the connection. The timer comes after flush(), because
    // sending changes the loss and pacing deadlines, and closed_ is tested again because flush()
    // can close the connection.
    void after_io() {
        if (closed_) return;
        flush();
        if (closed_) return;
        arm_timer();
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(conn_, &st);
        srtt_ns_.store(int64_t(st.smoothed_rtt));
    }

public:
    // Puts a stream up for pick_stream() unless it is there already. It must be called whenever
    // something makes a stream sendable: new data, a FIN or fresh credit. A stream missing from
    // the list is not looked at.
    void list_sendable(const std::shared_ptr<StreamState>& s) {
        if (s->listed_sendable || s->blocked || !s->wants_send()) return;
        s->listed_sendable = true;
        sendable_.push_back(s);
    }

    // Posts one after_io() for any number of requests made before it runs, so a series of writes
    // is packed together. Posting also keeps the flush out of the caller's current step.
    void schedule_flush() {
        if (flush_posted_ || closed_) return;
        flush_posted_ = true;
        std::weak_ptr<ConnImpl> weak = weak_from_this();
        asio::post(strand_, [weak] {
            if (auto c = weak.lock()) {
                c->flush_posted_ = false;
                c->after_io();
            }
        });
    }

private:
    void do_admit() {
        if (admitted_) return;
        admitted_ = true;
        admit_timer_.cancel();
        if (!conn_ || closed_) return;
        // Lifts the allowance from the single login stream to the full limit: 1 + 8,191 = 8,192.
        // If the login stream has already closed, held_stream_credit_ is 1 and replaces it, so
        // 8,192 can still be open at once.
        ngtcp2_conn_extend_max_streams_bidi(conn_, kServerPeerBidiStreams - 1 + held_stream_credit_);
        // Adds the difference only, as the unadmitted share was granted in the transport
        // parameters.
        ngtcp2_conn_extend_max_offset(conn_, kConnWindow - kUnadmittedWindow);
        schedule_flush();
    }

    // ---- closing ----

    void send_close(const ngtcp2_connection_close_error& ccerr) {
        if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        std::array<uint8_t, kDatagramSize> buf;
        ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
        if (n <= 0) return;
        close_pkt_.assign(buf.data(), buf.data() + n);
        (void)send_datagram(close_pkt_.data(), close_pkt_.size());
    }

    void do_close(uint64_t code, const std::string& why) {
        if (closed_) return;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(why.data()),
                                                            why.size());
        // Must come before finish_close(), which sets closed_ and chooses the linger time by
        // whether close_pkt_ holds a packet.
        send_close(ccerr);
        finish_close(close_reason());
    }

public:
    // Closes with a transport error: a TLS alert code, a library error, or NO_ERROR.
    void fail_and_close(const std::string& text, uint64_t transport_code, const int* liberr, bool send = true) {
        if (closed_) return;
        if (send) {
            ngtcp2_connection_close_error ccerr;
            if (liberr)
                ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, *liberr, nullptr, 0);
            else
                ngtcp2_connection_close_error_set_transport_error(&ccerr, transport_code, nullptr, 0);
            send_close(ccerr);
        }
        finish_close(text);
    }

    // Common end of all closes, and effective once. It sets the flags and the reason before waking
    // the waiters, which look at them when they resume. Buffers and streams_ stay, so readers can
    // still collect data that arrived earlier.
    void finish_close(const std::string& text) {
        if (closed_) return;
        closed_ = true;
        public_closed_ = true;
        {
            std::lock_guard lk(info_mu_);
            // Keeps a reason set earlier, by close() or the login deadline, since that one names
            // the cause.
            if (reason_.empty()) reason_ = text;
        }
        // Invalidates a timer handler that is already queued and that cancel() can no longer stop.
        ++timer_gen_;
        timer_.cancel();
        retry_timer_.cancel();
        admit_timer_.cancel();
        // Frees the place in the server's budget now and not after the linger, so a closing
        // connection does not keep a new one out.
        slot_.reset();
        for (auto& [id, s] : streams_) s->wake();
        sendable_.clear();
        for (auto& s : incoming_) s->wake();
        signal_.cancel();
        // Linger briefly to repeat the close to a peer that missed it, then let go of the
        // socket / routes.
        ngtcp2_duration pto = conn_ ? ngtcp2_conn_get_pto(conn_) : 0;
        // Three probe time-outs, but at least 300 ms: a PTO of 50 ms gives 300 ms, one of 200 ms
        // gives 600 ms. Without a close packet there is nothing to repeat, so the time is zero.
        auto linger = std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(3 * pto), std::chrono::milliseconds(300));
        if (close_pkt_.empty()) linger = std::chrono::nanoseconds(0);
        linger_timer_.expires_after(linger);
        std::weak_ptr<ConnImpl> weak = weak_from_this();
        linger_timer_.async_wait([weak](std::error_code) {
            if (auto c = weak.lock()) c->release_network();
        });
        if (server_) notify_server_closed();
    }

private:
    void release_network() {
        if (sock_closed_) return;
        sock_closed_ = true;
        // A server connection uses the listening socket, which its siblings need, so only its
        // routes go. A client owns its socket and closes it.
        if (!server_) {
            std::error_code ec;
            sock_->close(ec);
        }
        unroute_all();
    }

    // Records the key on both sides, so unroute_all() can find the connection's entries later. The
    // lock order is cid_mu_ first and the router's mutex second, as in unroute_all(). On a client
    // router_ is null and this does nothing.
    void route(std::string key) {
        if (!router_) return;
        std::lock_guard lk(cid_mu_);
        my_cids_.insert(key);
        router_->add(std::move(key), weak_from_this());
    }
    void unroute(const std::string& key) {
        if (!router_) return;
        {
            std::lock_guard lk(cid_mu_);
            my_cids_.erase(key);
        }
        router_->remove(key);
    }
    void unroute_all() {
        if (!router_) return;
        std::lock_guard lk(cid_mu_);
        for (auto& k : my_cids_) router_->remove(k);
        my_cids_.clear();
    }

    void notify_server_ready();
    void notify_server_closed();

    asio::awaitable<Result<std::shared_ptr<Stream>>> open_on_strand(std::shared_ptr<ConnImpl> self);
    asio::awaitable<Result<std::shared_ptr<Stream>>> accept_on_strand(std::shared_ptr<ConnImpl> self);
    asio::awaitable<void> wait_closed_on_strand(std::shared_ptr<ConnImpl> self) {
        while (!closed_) co_await wait_signal(signal_);
    }

    Error closed_error() const {
        return make_error(ErrorCategory::Io, "QUIC connection closed: " + close_reason());
    }

    void set_reason(std::string r) {
        std::lock_guard lk(info_mu_);
        if (reason_.empty()) reason_ = std::move(r);
    }

    bool server_;
    std::shared_ptr<udp::socket> sock_;
    int fd_;
    udp::endpoint local_, remote_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::shared_ptr<Credentials> client_cred_, server_cred_;
    std::shared_ptr<Router> router_;
    std::weak_ptr<ServerCore> core_;
    std::array<uint8_t, 32> reset_secret_{};
    // Guards my_cids_, which the server's strand fills in init_server() and the connection's
    // strand changes later; the destructor may run on yet another thread.
    std::mutex cid_mu_;
    std::set<std::string> my_cids_;

    asio::steady_timer timer_, retry_timer_, linger_timer_, admit_timer_;
    asio::steady_timer signal_;  // handshake, accept, open and close waiters
    bool admitted_;
    // Streams an unadmitted peer has closed, to be given back by do_admit().
    uint64_t held_stream_credit_ = 0;
    std::unique_ptr<ConnectionSlot> slot_;
    ngtcp2_tstamp armed_expiry_ = 0;
    // Raised with each change of the timer; a handler whose number no longer matches does nothing.
    uint64_t timer_gen_ = 0;
    bool retry_armed_ = false;
    bool flush_posted_ = false;
    bool handshake_flag_ = false;
    bool alpn_bad_ = false;
    bool timed_out_ = false;
    // Changed on the strand and tested there before ngtcp2 is used. public_closed_ is its atomic
    // counterpart for other threads and can become true earlier, as soon as close() is called.
    bool closed_ = false;       // strand view
    bool sock_closed_ = false;
    // Initialised from fd_, so it must stay below that member in declaration order.
    BatchSender sender_{fd_};
    std::unique_ptr<uint8_t[]> burst_buf_ = std::make_unique<uint8_t[]>(kMaxBatchBytes);
    Bytes pending_;             // a burst refused by a full socket buffer
    Bytes close_pkt_;

    std::map<int64_t, std::shared_ptr<StreamState>> streams_;
    std::vector<std::shared_ptr<StreamState>> sendable_;  // may hold streams with nothing left to send
    std::deque<std::shared_ptr<StreamState>> incoming_;
    // Sum of queued_end - acked_off over the streams whose sending was not dropped. stream_write()
    // adds to it; on_acked() and drop_send() take away.
    uint64_t conn_buffered_ = 0;
    uint64_t serve_tick_ = 0;

    std::atomic<bool> public_closed_{false};
    std::atomic<int64_t> srtt_ns_{int64_t(500) * 1000 * 1000};
    mutable std::mutex info_mu_;
    std::string reason_;
};

// The application's handle for one stream. It holds the connection too, so an open stream keeps
// its connection alive. Its calls hop to the strand and leave the work to ConnImpl.
class StreamImpl : public Stream {
public:
    StreamImpl(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), st_(std::move(s)) {}
    ~StreamImpl() override {
        // The posted handler owns both objects, so the release runs on the strand after this
        // handle is gone, even if it held the last reference to the connection.
        asio::post(conn_->strand_, [c = conn_, s = st_] { c->stream_released(s); });
    }

    // The buffer is filled on the connection's strand, so the caller must keep it valid until the
    // returned operation completes.
    asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
        auto op = asio::co_spawn(conn_->strand_, conn_->stream_read(conn_, st_, buf), asio::use_awaitable);
        co_return co_await std::move(op);
    }
    asio::awaitable<Result<Unit>> write_all(ByteView data) override {
        auto op = asio::co_spawn(conn_->strand_, conn_->stream_write(conn_, st_, data), asio::use_awaitable);
        co_return co_await std::move(op);
    }
    void finish() override {
        asio::post(conn_->strand_, [c = conn_, s = st_] { c->stream_finish(s); });
    }
    void reset(uint64_t app_code) override {
        asio::post(conn_->strand_, [c = conn_, s = st_, app_code] { c->stream_reset(s, app_code); });
    }
    void set_priority(int priority) override {
        // Needs no hop to the strand, because the value is atomic. It takes effect the next time
        // pick_stream() compares streams.
        st_->priority.store(priority);
    }
    int64_t id() const override { return st_->id; }

private:
    std::shared_ptr<ConnImpl> conn_;
    std::shared_ptr<StreamState> st_;
};


// The order of the tests is the contract: buffered bytes first, then a stream error, then 0 for a
// clean end, then a closed connection. Data received before a close is therefore still delivered.
// It returns as soon as anything is available and does not try to fill buf.
asio::awaitable<Result<size_t>> ConnImpl::stream_read(std::shared_ptr<ConnImpl> self, std::shared_ptr<StreamState> s,
                                                      std::span<uint8_t> buf) {
    for (;;) {
        if (s->rbuffered > 0) {
            // A zero-sized read returns 0 here although the stream has not ended, so callers that
            // take 0 for the end must not pass an empty buffer.
            if (buf.empty()) co_return size_t(0);
            size_t n = std::min<size_t>(buf.size(), s->rbuf.size() - s->rhead);
            std::memcpy(buf.data(), s->rbuf.data() + s->rhead, n);
            s->rhead += n;
            if (s->rhead == s->rbuf.size()) {
                s->rbuf.clear();
                s->rhead = 0;
            }
            s->rbuffered -= n;
            // Credit goes back only as the application consumes, so a slow reader
            // back-pressures the sender instead of growing this buffer.
            if (conn_ && !closed_) {
                // A stream that ngtcp2 has closed has no window of its own any more, but its bytes
                // still count against the connection's.
                if (!s->gone) ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
                ngtcp2_conn_extend_max_offset(conn_, n);
                // The new limits reach the peer only in a packet, so one has to be prompted;
                // otherwise a blocked sender could keep waiting.
                schedule_flush();
            }
            co_return n;
        }
        if (s->read_err) co_return make_error(ErrorCategory::Io, *s->read_err);
        if (s->recv_fin) co_return size_t(0);
        if (closed_) co_return closed_error();
        co_await wait_signal(s->rsignal);
    }
}

// Copies data into chunks as room permits and completes when the last byte is queued, not when it
// is sent or acknowledged. On an error, earlier parts may already be on their way. An empty write
// succeeds unless the stream or connection has failed, even after finish().
asio::awaitable<Result<Unit>> ConnImpl::stream_write(std::shared_ptr<ConnImpl> self, std::shared_ptr<StreamState> s,
                                                     ByteView data) {
    size_t pos = 0;
    for (;;) {
        if (s->write_err) co_return make_error(ErrorCategory::Io, *s->write_err);
        if (closed_) co_return closed_error();
        if (pos == data.size()) co_return Unit{};
        if (s->fin_requested) co_return make_error(ErrorCategory::Config, "write after finish");
        // Room: up to the peer's credit for this stream (plus a little), and within the
        // connection's send buffer.
        uint64_t credit_end = s->send_off + (s->gone ? 0 : ngtcp2_conn_get_max_stream_data_left(conn_, s->id));
        uint64_t limit = credit_end + kSendSlack;
        uint64_t room = s->queued_end < limit ? limit - s->queued_end : 0;
        room = std::min(room, conn_buffered_ < kSendBufferCap ? kSendBufferCap - conn_buffered_ : uint64_t(0));
        if (room == 0) {
            // Woken by acknowledgements, new stream credit, a stream that drops its data, or the
            // close of the connection; the loop then works everything out again.
            co_await wait_signal(s->wsignal);
            continue;
        }
        size_t n = size_t(std::min<uint64_t>({room, data.size() - pos, kMaxChunk}));
        // A chunk starts at queued_end, which keeps the chunks contiguous; fill() and ack_to()
        // depend on that. The copy is needed because ngtcp2 reads these bytes again for
        // retransmission after the caller's buffer may be gone.
        s->sbuf.push_back(StreamState::Chunk{s->queued_end, Bytes(data.begin() + pos, data.begin() + pos + n)});
        s->queued_end += n;
        conn_buffered_ += n;
        pos += n;
        list_sendable(s);
        schedule_flush();
    }
}

// Waits for the handshake if necessary, then for the peer's stream allowance. Opening sends
// nothing by itself; the peer learns of the stream with its first data or FIN.
asio::awaitable<Result<std::shared_ptr<Stream>>> ConnImpl::open_on_strand(std::shared_ptr<ConnImpl> self) {
    for (;;) {
        if (closed_) co_return closed_error();
        if (!handshake_done_) {
            co_await wait_signal(signal_);
            continue;
        }
        int64_t sid = -1;
        int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
        if (rv == 0) {
            auto s = std::make_shared<StreamState>(sid, strand_);
            streams_[sid] = s;
            co_return std::shared_ptr<Stream>(std::make_shared<StreamImpl>(self, s));
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            co_return make_error(ErrorCategory::Io, std::string("cannot open a QUIC stream: ") + ngtcp2_strerror(rv));
        // The peer's limit is reached. signal_ also serves other events, so the loop starts over
        // and checks for a close before it tries again.
        co_await wait_signal(signal_);
    }
}

// Streams that arrived before a close are still handed out, as the queue is tested before closed_.
// If several callers wait, each signal wakes them all, the first takes the stream and the others
// wait again.
asio::awaitable<Result<std::shared_ptr<Stream>>> ConnImpl::accept_on_strand(std::shared_ptr<ConnImpl> self) {
    for (;;) {
        if (!incoming_.empty()) {
            auto s = incoming_.front();
            incoming_.pop_front();
            co_return std::shared_ptr<Stream>(std::make_shared<StreamImpl>(self, s));
        }
        if (closed_) co_return closed_error();
        co_await wait_signal(signal_);
    }
}

asio::awaitable<Result<std::shared_ptr<Stream>>> ConnImpl::open_bidi_stream() {
    auto op = asio::co_spawn(strand_, open_on_strand(shared_from_this()), asio::use_awaitable);
    co_return co_await std::move(op);
}

asio::awaitable<Result<std::shared_ptr<Stream>>> ConnImpl::accept_bidi_stream() {
    auto op = asio::co_spawn(strand_, accept_on_strand(shared_from_this()), asio::use_awaitable);
    co_return co_await std::move(op);
}

// The listening socket, its receive loop and the queue of connections ready for accept().
struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(asio::any_io_executor e, Strand s, std::shared_ptr<udp::socket> so, std::shared_ptr<Credentials> c,
               const std::array<uint8_t, 32>& reset_secret, const ServerSettings& settings)
        : ex(std::move(e)), strand(std::move(s)), sock(std::move(so)), fd(sock->native_handle()), cred(std::move(c)),
          secret(reset_secret), max_connections(settings.max_connections), admit_deadline(settings.admit_deadline),
          resets(settings.stateless_resets_per_second), signal(strand) {
        make_signal(signal);
        rand_bytes(retry_secret.data(), retry_secret.size());
    }

    asio::any_io_executor ex;
    Strand strand;
    std::shared_ptr<udp::socket> sock;
    int fd;
    udp::endpoint local;
    std::shared_ptr<Credentials> cred;
    std::shared_ptr<Router> router = std::make_shared<Router>();
    std::array<uint8_t, 32> secret{};
    std::array<uint8_t, 32> retry_secret{};  // Retry tokens live seconds; a restart may forget them
    // One buffer is enough, because receiving happens on the server's strand and on_readable()
    // copies the datagrams before they leave it.
    std::unique_ptr<uint8_t[]> recv_buf = std::make_unique<uint8_t[]>(kMaxBatchBytes);
    size_t max_connections;
    std::chrono::milliseconds admit_deadline;
    // Shared with the ConnectionSlot objects, which can outlive this server.
    std::shared_ptr<std::atomic<size_t>> live = std::make_shared<std::atomic<size_t>>(0);
    TokenBucket resets;
    // Holds the strong reference until the handshake ends. The router has only weak ones, so
    // without this set a new connection would be destroyed before its client could answer.
    std::set<std::shared_ptr<ConnImpl>> handshaking;
    std::deque<std::shared_ptr<ConnImpl>> ready;
    asio::steady_timer signal;
    bool stopped = false;

    void arm_read() {
        if (stopped) return;
        std::weak_ptr<ServerCore> weak = weak_from_this();
        sock->async_wait(udp::socket::wait_read, [weak](std::error_code ec) {
            if (auto s = weak.lock()) s->on_readable(ec);
        });
    }

    // Drains the socket, sorts the datagrams by connection and posts one batch to each strand. A
    // connection thus gets its datagrams in order of arrival and answers them with one flush
    // instead of one per datagram.
    void on_readable(std::error_code ec) {
        if (ec || stopped) return;
        std::vector<std::pair<std::shared_ptr<ConnImpl>, DatagramBatch>> batches;
        uint8_t* buf = recv_buf.get();
        for (size_t i = 0; i < 4 * kRecvBatch; ++i) {
            sockaddr_storage ss{};
            socklen_t sl = sizeof ss;
            auto got = receive_batch(fd, buf, kMaxBatchBytes, &ss, &sl);
            // Usually the socket is empty at this point. What has been collected is still
            // delivered below, and the wait is armed again.
            if (got.error) break;
            udp::endpoint from;
            if (sl > from.capacity()) continue;
            std::memcpy(from.data(), &ss, sl);
            from.resize(sl);
            for_each_datagram(buf, got, [&](const uint8_t* p, size_t n) {
                auto conn = route(p, n, from);
                if (!conn) return;
                auto it = std::find_if(batches.begin(), batches.end(), [&](auto& b) { return b.first == conn; });
                if (it == batches.end()) {
                    batches.emplace_back(conn, DatagramBatch{});
                    it = std::prev(batches.end());
                }
                it->second.add(p, n, from);
            });
        }
        for (auto& [c, b] : batches) {
            asio::post(c->strand_, [c = c, b = std::move(b)] { c->on_datagrams(b); });
        }
        arm_read();
    }

    // Finds the connection for a datagram or decides how to answer a stranger. The checks go from
    // cheap to costly, and a connection object is made only at the end, after a valid Retry token
    // and a free place. Null means the datagram has been dealt with.
    std::shared_ptr<ConnImpl> route(const uint8_t* data, size_t n, const udp::endpoint& from) {
        ngtcp2_version_cid vc;
        int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
        if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
            send_version_negotiation(vc, from);
            return nullptr;
        }
        if (rv != 0) return nullptr;
        if (auto c = router->find(cid_key(vc.dcid, vc.dcidlen))) return c;
        // The top bit marks a long header. A short header belongs to an established connection, so
        // an unknown ID here cannot begin a new one.
        if (!(data[0] & 0x80)) {
            // A connection we do not know, from before a restart say: tell the peer at once
            // instead of letting it wait out its idle time-out.
            send_stateless_reset(vc.dcid, vc.dcidlen, n, from);
            return nullptr;
        }
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, n) != 0 || hd.type != NGTCP2_PKT_INITIAL) return nullptr;
        // No TLS session and no connection for an address that has not echoed a Retry token.
        if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            send_retry(hd, from);
            return nullptr;
        }
        ngtcp2_cid odcid;
        // The token is tied to the client's address, to the ID we chose in the Retry (now hd.dcid)
        // and to the time. Success also yields the destination the client first used, which
        // init_server() has to confirm to it.
        if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(),
                                             retry_secret.size(), hd.version, from.data(), ngtcp2_socklen(from.size()),
                                             &hd.dcid, kRetryTokenLifetime, now_ts()) != 0) {
            send_initial_close(hd, from, NGTCP2_INVALID_TOKEN);
            return nullptr;
        }
        // Checked and then counted on the server's strand, so two new clients cannot both take the
        // last place. Other strands only give places back.
        if (live->load() >= max_connections) {
            send_initial_close(hd, from, NGTCP2_CONNECTION_REFUSED);
            return nullptr;
        }
        auto conn = std::make_shared<ConnImpl>(asio::make_strand(ex), true, sock, local, from);
        if (!conn->init_server(hd, odcid, cred, router, weak_from_this(), secret,
                               std::make_unique<ConnectionSlot>(live)))
            return nullptr;
        conn->start_admit_deadline(admit_deadline);
        handshaking.insert(conn);
        return conn;
    }

    // Asks the client to prove its address. Everything needed later is inside the token, so
    // nothing is stored here. The fresh scid becomes the destination of the client's next Initial
    // and is covered by the token.
    void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
        ngtcp2_cid scid;
        scid.datalen = kCidLen;
        rand_bytes(scid.data, kCidLen);
        std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
        ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
            token.data(), retry_secret.data(), retry_secret.size(), hd.version, to.data(), ngtcp2_socklen(to.size()),
            &scid, &hd.dcid, now_ts());
        if (tokenlen < 0) return;
        std::array<uint8_t, kDatagramSize> buf;
        // The client's source ID becomes the destination of the reply, as in the other stateless
        // answers here.
        ngtcp2_ssize len = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                     token.data(), size_t(tokenlen));
        if (len > 0) (void)::sendto(fd, buf.data(), size_t(len), MSG_DONTWAIT, to.data(), to.size());
    }

    // Refuses an Initial without keeping any state for it.
    void send_initial_close(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, uint64_t code) {
        std::array<uint8_t, kDatagramSize> buf;
        ngtcp2_ssize len = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                                code, nullptr, 0);
        if (len > 0) (void)::sendto(fd, buf.data(), size_t(len), MSG_DONTWAIT, to.data(), to.size());
    }

    // Smaller than the packet that caused it, so two endpoints can never answer each other for ever.
    void send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t received, const udp::endpoint& to) {
        constexpr size_t kTokenLen = NGTCP2_STATELESS_RESET_TOKENLEN;
        // The least size is 1 + 5 + 16 + 1 = 23 bytes. A trigger of 40 bytes gives 22 random bytes
        // and a packet of 38; large triggers give 64 + 16 = 80 bytes.
        if (dcidlen != kCidLen || received < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + kTokenLen + 1) return;
        // Asked after the size test, so packets that get no answer do not use up the allowance.
        if (!resets.take(Clock::now())) return;
        ngtcp2_cid cid;
        ngtcp2_cid_init(&cid, dcid, dcidlen);
        uint8_t token[kTokenLen];
        if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid) != 0) return;
        std::array<uint8_t, 64> random;
        size_t randlen = std::min(random.size(), received - 1 - kTokenLen - 1);
        rand_bytes(random.data(), randlen);
        std::array<uint8_t, 128> buf;
        ngtcp2_ssize len = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token, random.data(), randlen);
        if (len > 0) (void)::sendto(fd, buf.data(), size_t(len), MSG_DONTWAIT, to.data(), to.size());
    }

    void send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to) {
        std::array<uint8_t, 256> buf;
        // The single version this server speaks; a client that supports it can start again with
        // it.
        uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        uint8_t unused;
        rand_bytes(&unused, 1);
        ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                              vc.dcid, vc.dcidlen, versions, 1);
        if (n > 0) (void)::sendto(fd, buf.data(), size_t(n), MSG_DONTWAIT, to.data(), to.size());
    }

    void on_ready(const std::shared_ptr<ConnImpl>& c) {
        // Not in the set means that it has closed or the server has been stopped in the meantime,
        // so it must not be queued for accept().
        if (!handshaking.erase(c)) return;
        if (stopped) {
            c->close(0, "server stopped");
            return;
        }
        ready.push_back(c);
        signal.cancel();
    }

    void on_closed(const std::shared_ptr<ConnImpl>& c) {
        handshaking.erase(c);
        std::erase(ready, c);
    }

    void stop() {
        if (stopped) return;
        stopped = true;
        std::error_code ec;
        // Cancels the wait but leaves the socket open, because the connections still send their
        // close packets through it.
        sock->cancel(ec);
        // The router also knows connections that were accepted long ago, which the two containers
        // no longer hold. Some are closed twice this way, and close() ignores the repeat.
        for (auto& c : router->all()) c->close(0, "server stopped");
        for (auto& c : handshaking) c->close(0, "server stopped");
        for (auto& c : ready) c->close(0, "server stopped");
        handshaking.clear();
        ready.clear();
        signal.cancel();
    }

    // Skips connections that closed while queued. After stop() the queue is empty, so waiting
    // callers get the error.
    asio::awaitable<Result<std::shared_ptr<Connection>>> accept_on_strand(std::shared_ptr<ServerCore> self) {
        for (;;) {
            while (!ready.empty()) {
                auto c = ready.front();
                ready.pop_front();
                if (!c->closed()) co_return std::shared_ptr<Connection>(c);
            }
            if (stopped) co_return make_error(ErrorCategory::Io, "QUIC server stopped");
            co_await wait_signal(signal);
        }
    }
};

// Runs on the connection's strand and hands over to the server's. Ready and closed notices are
// posted from the same strand, so they arrive in that order. A server that no longer exists is
// simply not told.
void ConnImpl::notify_server_ready() {
    auto core = core_.lock();
    if (!core) return;
    auto self = shared_from_this();
    asio::post(core->strand, [core, self] { core->on_ready(self); });
}

void ConnImpl::notify_server_closed() {
    auto core = core_.lock();
    if (!core) return;
    auto self = shared_from_this();
    asio::post(core->strand, [core, self] { core->on_closed(self); });
}

// Owning handle of the server. Dropping it stops the server, which also closes connections that
// were already accepted.
class ServerImpl : public Server {
public:
    explicit ServerImpl(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
    ~ServerImpl() override { stop(); }

    asio::awaitable<Result<std::shared_ptr<Connection>>> accept() override {
        auto op = asio::co_spawn(core_->strand, core_->accept_on_strand(core_), asio::use_awaitable);
        co_return co_await std::move(op);
    }
    udp::endpoint local_endpoint() const override { return core_->local; }
    size_t connection_count() const override { return core_->live->load(); }
    void stop() override {
        asio::post(core_->strand, [c = core_] { c->stop(); });
    }

private:
    std::shared_ptr<ServerCore> core_;
};

}  // namespace

// Opens a connected socket, builds the connection and waits for the handshake on a strand of its
// own, which socket and timers share. Settings are taken by value, so they stay valid in the
// coroutine while it is suspended. Any failure is returned as an error, and the objects made so
// far go with it.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect(asio::any_io_executor ex, udp::endpoint remote,
                                                             ClientSettings settings, std::chrono::milliseconds limit) {
    Strand strand = asio::make_strand(ex);
    auto sock = std::make_shared<udp::socket>(strand);
    std::error_code ec;
    auto io_error = [&](const char* what) {
        return make_error(ErrorCategory::Io, std::string(what) + ": " + ec.message());
    };
    sock->open(remote.protocol(), ec);
    if (ec) co_return io_error("cannot open a UDP socket");
    if (settings.tune_udp_buffers) core::tune_udp_socket(sock->native_handle());
    (void)enable_udp_gro(sock->native_handle());
    // Port 0 lets the system choose a free local port.
    sock->bind(udp::endpoint(remote.protocol(), 0), ec);
    if (ec) co_return io_error("cannot bind a UDP socket");
    // Connecting makes the kernel drop datagrams from other senders and report a refused port; it
    // also allows sending without an address.
    sock->connect(remote, ec);
    if (ec) co_return io_error("cannot connect the UDP socket");
    sock->non_blocking(true, ec);
    udp::endpoint local = sock->local_endpoint(ec);
    if (ec) co_return io_error("cannot read the local address");

    auto conn = std::make_shared<ConnImpl>(strand, false, sock, local, remote);
    auto init = conn->init_client(settings);
    if (!init) co_return init.error();
    auto op = asio::co_spawn(strand, conn->run_client_handshake(conn, limit), asio::use_awaitable);
    auto done = co_await std::move(op);
    if (!done) co_return done.error();
    co_return std::shared_ptr<Connection>(conn);
}

namespace {
// Stateless reset tokens must survive a restart, or the old connections' peers cannot be
// told: the secret comes from the server's private key, which does.
std::array<uint8_t, 32> stateless_reset_secret(const std::string& key_file) {
    std::ifstream in(key_file, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return core::hmac_sha256(as_bytes(key), {as_bytes("corvane-quic-stateless-reset")});
}
}  // namespace

// Loads the certificate before any socket is opened, so a configuration error leaves nothing
// behind. Each socket step runs only if the ones before it succeeded, and ec keeps the first
// failure for the message.
Result<std::shared_ptr<Server>> listen(asio::any_io_executor ex, udp::endpoint local, ServerSettings settings) {
    auto cred = std::make_shared<Credentials>();
    int rv = gnutls_certificate_set_x509_key_file(cred->cred, settings.cert_file.c_str(), settings.key_file.c_str(),
                                                  GNUTLS_X509_FMT_PEM);
    if (rv < 0)
        return make_error(ErrorCategory::Config, "cannot load certificate " + settings.cert_file + " / key " +
                                                     settings.key_file + ": " + gnutls_strerror(rv));
    Strand strand = asio::make_strand(ex);
    auto sock = std::make_shared<udp::socket>(strand);
    std::error_code ec;
    sock->open(local.protocol(), ec);
    if (!ec) core::tune_udp_socket(sock->native_handle());
    if (!ec) (void)enable_udp_gro(sock->native_handle());
    if (!ec) sock->bind(local, ec);
    if (!ec) sock->non_blocking(true, ec);
    udp::endpoint bound;
    if (!ec) bound = sock->local_endpoint(ec);
    if (ec) return make_error(ErrorCategory::Io, "cannot listen on UDP " + ConnImpl::endpoint_text(local) + ": " + ec.message());
    auto core =
        std::make_shared<ServerCore>(ex, strand, sock, cred, stateless_reset_secret(settings.key_file), settings);
    // Set before reading starts, because route() copies it into each new connection. It holds the
    // real port when the caller asked for port 0.
    core->local = bound;
    // Posted so that the receive loop runs on the server's strand from its first step.
    asio::post(strand, [core] { core->arm_read(); });
    return std::shared_ptr<Server>(std::make_shared<ServerImpl>(core));
}

}  // namespace corvane::quic
