// Creating a connection: the TLS session, ngtcp2's settings, transport parameters and
// callbacks, for either side.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdlib>
#include <string_view>

#include "net/quic/connection_driver.h"

namespace corvane::quic {
namespace {

// Builds an ngtcp2 connection on top of a GnuTLS session and tears both down again. After the
// constructor, init_client() or init_server() makes the TLS session first, then takes the shared
// settings, parameters and callbacks, changes what differs for its side, and creates the
// connection. TLS finds the connection through conn_ref_ and ngtcp2 finds the driver through its
// user data pointer, so the driver must stay at one address. From then on control comes in through
// the callbacks, which pass stream events to the on_* methods, set flags or wake waiters.
void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { rand_bytes(dest, len); }

}  // namespace

// sock must not be null: fd_ is read from sock_, not from the moved-from parameter, so sock_ has
// to be declared before fd_ in the class. A client counts as admitted from the start, a server
// connection does not.
ConnectionDriver::ConnectionDriver(Strand strand, bool server, std::shared_ptr<asio::ip::udp::socket> sock,
                                   asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote)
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
      trace_timer_(strand_),
      fec_timer_(strand_),
      signal_(strand_),
      admitted_(!server) {
    make_signal(signal_);
    // Looks conn_ up on each call instead of storing it, because the TLS session is created with
    // &conn_ref_ while conn_ is still null.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return me(r->user_data)->conn_; };
    conn_ref_.user_data = this;
}

// The close packet needs a live conn_, so it goes out first. The routes go next, and the TLS
// session is freed last because conn_ holds its handle.
ConnectionDriver::~ConnectionDriver() {
    if (conn_ && !closed_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
        // Nobody can reach this connection any more: tell the peer instead of leaving it to
        // time out.
        ngtcp2_connection_close_error ccerr;
        static const char kWhy[] = "connection released";
        // The size less one leaves out the terminating zero: 19 bytes of text are sent, not 20.
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, reinterpret_cast<const uint8_t*>(kWhy),
                                                            sizeof kWhy - 1);
        send_close(ccerr);
    }
    unroute_all();
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

// A failure part way leaves conn_ null and perhaps tls_ set; the destructor copes with either, so
// no cleanup is done here.
Result<Unit> ConnectionDriver::init_client(const ClientSettings& cs) {
    if (cs.server_name.empty()) return make_error(ErrorCategory::Config, "QUIC server name is empty");
    auto loaded = client_credentials(cs);
    if (!loaded) return loaded.error();
    cred_ = *loaded;
    auto tls = new_client_session(cs.server_name, *cred_, &conn_ref_);
    if (!tls) return tls.error();
    tls_ = *tls;

    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = kCidLen;
    // A client invents the first destination id itself; the server answers with an id of its own.
    // The reset secret is also fresh for each client connection, as no other connection has to
    // derive the same tokens.
    rand_bytes(dcid.data, kCidLen);
    rand_bytes(scid.data, kCidLen);
    rand_bytes(reset_secret_.data(), reset_secret_.size());

    ngtcp2_callbacks cb = base_callbacks();
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    ngtcp2_settings settings = base_settings();
    ngtcp2_transport_params params = base_params();
    ngtcp2_path path = fixed_path();
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) return make_error(ErrorCategory::Io, std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    // Well under the 25 s idle timeout from base_params(): about six keep-alives fit into it, so
    // losing a few does not end a quiet connection.
    ngtcp2_conn_set_keep_alive_timeout(conn_, 4 * NGTCP2_SECONDS);
    // Running total of the bytes the peer may send on the connection: it starts at the advertised
    // window and return_conn_credit() adds to it.
    conn_granted_ = params.initial_max_data;
    return Unit{};
}

// Takes the packet header that answers a Retry; odcid is the destination id the client used before
// that Retry. The routes are added last, so a failed init leaves none behind.
Result<Unit> ConnectionDriver::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& odcid,
                                           std::shared_ptr<Credentials> cred, std::shared_ptr<Router> router,
                                           std::weak_ptr<ServerEndpoint> endpoint,
                                           const std::array<uint8_t, 32>& secret,
                                           std::unique_ptr<ConnectionSlot> slot) {
    slot_ = std::move(slot);
    cred_ = std::move(cred);
    router_ = std::move(router);
    endpoint_ = std::move(endpoint);
    reset_secret_ = secret;
    auto tls = new_server_session(*cred_, &conn_ref_);
    if (!tls) return tls.error();
    tls_ = *tls;

    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    rand_bytes(scid.data, kCidLen);

    ngtcp2_callbacks cb = base_callbacks();
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    // Undoes the route that get_new_connection_id added. Only the server side sets this, since
    // only it registers routes.
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
        me(ud)->unroute(cid_key(cid->data, cid->datalen));
        return 0;
    };
    ngtcp2_settings settings = base_settings();
    settings.handshake_timeout = 10 * NGTCP2_SECONDS;
    settings.token = hd.token;  // the address is validated
    ngtcp2_transport_params params = base_params();
    // Until admit(): the login stream only, and no more bytes than a login needs.
    params.initial_max_streams_bidi = 1;
    params.initial_max_data = kUnadmittedWindow;
    // The client compares both ids with what it saw during the Retry and drops the connection if
    // either differs. hd.dcid is the id the Retry gave out, which the client now sends to.
    params.original_dcid = odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    params.disable_active_migration = 1;
    params.stateless_reset_token_present = 1;
    // The token is derived from the secret and scid, so scid must be filled in before this.
    // Whoever holds the same secret can compute the token again from the id alone.
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret_.data(),
                                                 reset_secret_.size(), &scid);
    ngtcp2_path path = fixed_path();
    int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                    this);
    if (rv != 0) return make_error(ErrorCategory::Io, std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, 4 * NGTCP2_SECONDS);
    // Here this is the small unadmitted window, not kConnWindow.
    conn_granted_ = params.initial_max_data;
    // Two routes, because the client keeps sending to hd.dcid until it has seen a packet carrying
    // scid.
    route(cid_key(hd.dcid.data, hd.dcid.datalen));
    route(cid_key(scid.data, scid.datalen));
    return Unit{};
}

// The path points into local_ and remote_ and copies neither, so it is valid only as long as this
// object is.
ngtcp2_path ConnectionDriver::fixed_path() {
    ngtcp2_path p{};
    p.local.addr = local_.data();
    p.local.addrlen = ngtcp2_socklen(local_.size());
    p.remote.addr = remote_.data();
    p.remote.addrlen = ngtcp2_socklen(remote_.size());
    return p;
}

namespace {

// The controller: BBR2, which beat BBR on every cabin link measured (bench/RESULTS.md); the
// build's choice (CORVANE_QUIC_CC=bbr or cubic at configure time, for comparison builds); or
// CORVANE_QUIC_CC=bbr|bbr2|cubic in the environment, read once, so one binary can be compared
// with itself.
ngtcp2_cc_algo cc_algo() {
    // Initialised on the first call and kept, so changing the environment later has no effect.
    // Names must match exactly: "BBR" in capitals, like an unset variable, falls through to the
    // build's choice.
    static const ngtcp2_cc_algo algo = [] {
        const char* v = std::getenv("CORVANE_QUIC_CC");
        std::string_view want = v ? v : "";
        if (want == "bbr") return NGTCP2_CC_ALGO_BBR;
        if (want == "bbr2") return NGTCP2_CC_ALGO_BBR2;
        if (want == "cubic") return NGTCP2_CC_ALGO_CUBIC;
#if CORVANE_QUIC_CC_CUBIC
        return NGTCP2_CC_ALGO_CUBIC;
#elif CORVANE_QUIC_CC_BBR
        return NGTCP2_CC_ALGO_BBR;
#else
        return NGTCP2_CC_ALGO_BBR2;
#endif
    }();
    return algo;
}

}  // namespace

ngtcp2_settings ConnectionDriver::base_settings() {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.cc_algo = cc_algo();
    // Used until the first round trip is measured. The first probe timeout is then about 500 + 4 *
    // 250 = 1500 ms, which keeps a slow link from resending its handshake too early.
    s.initial_rtt = 500 * NGTCP2_MILLISECONDS;
    // Together these three fix the packet size: kDatagramSize applies from the first packet, and
    // no probing for a larger size takes place.
    s.max_tx_udp_payload_size = kDatagramSize;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
    s.rand_ctx.native_handle = nullptr;
    return s;
}

ngtcp2_transport_params ConnectionDriver::base_params() {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    // The windows limit what the peer may send to us. Local and remote get the same value, so it
    // makes no difference which side opened the stream.
    p.initial_max_stream_data_bidi_local = kStreamWindow;
    p.initial_max_stream_data_bidi_remote = kStreamWindow;
    p.initial_max_stream_data_uni = kStreamWindow;
    p.initial_max_data = kConnWindow;
    p.initial_max_streams_bidi = kPeerBidiStreams;
    // The peer may open no unidirectional streams; on_stream_open() ignores their ids as well.
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = 25 * NGTCP2_SECONDS;
    return p;
}

// The part both sides share; each init adds its own callbacks. The lambdas capture nothing because
// ngtcp2 takes plain function pointers, so the driver comes back through ud.
ngtcp2_callbacks ConnectionDriver::base_callbacks() {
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
        // Done before route(), so an id whose token could not be made is never routed.
        if (ngtcp2_crypto_generate_stateless_reset_token(token, c->reset_secret_.data(), c->reset_secret_.size(),
                                                         cid) != 0)
            return int(NGTCP2_ERR_CALLBACK_FAILURE);
        if (c->server_) c->route(cid_key(cid->data, cid->datalen));
        return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
        auto* c = me(ud);
        // alpn_bad_ is set before handshake_flag_, so code that sees the handshake flag also sees
        // the ALPN result.
        if (!alpn_selected(c->tls_)) c->alpn_bad_ = true;
        c->handshake_flag_ = true;
        return 0;
    };
    cb.stream_open = [](ngtcp2_conn*, int64_t sid, void* ud) {
        me(ud)->on_stream_open(sid);
        return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                             void* ud, void*) {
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
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
        me(ud)->on_extend_stream_data(sid);
        return 0;
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* ud) {
        // Wakes openers that found the peer's stream limit used up; they try again.
        me(ud)->signal_.cancel();
        return 0;
    };
    return cb;
}

}  // namespace corvane::quic
