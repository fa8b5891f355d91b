// QUIC connections and streams over one UDP socket each, driven on an Asio executor; client
// and relay both use it. This folder is the only place that speaks to the QUIC and TLS
// libraries (the 1.x ngtcp2 API renames much of what it calls):
//   tls_context      GnuTLS credentials and per-connection sessions
//   connection_*     one connection over ngtcp2: set-up, packets and timers, streams, closing
//   stream_buffers   a stream's receive and send bytes, as plain values
//   server_endpoint  the listening socket: routing, Retry, stateless resets, accept()
//   client_endpoint  connect()
//
// Thread safety: every public member may be called from any thread; each connection
// serialises its work on its own strand.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "net/handshake_gate.h"

namespace corvane::quic {

inline constexpr std::string_view kAlpn = "crq1";

// A copy buffer left uninitialised, so its pages cost memory only once written: an idle stream
// holding two of them costs address space, not resident memory.
class CopyBuffer {
public:
    explicit CopyBuffer(size_t n) : p_(std::make_unique_for_overwrite<uint8_t[]>(n)), n_(n) {}
    uint8_t* data() { return p_.get(); }
    uint8_t* begin() { return p_.get(); }
    size_t size() const { return n_; }
    operator std::span<uint8_t>() { return {p_.get(), n_}; }

private:
    std::unique_ptr<uint8_t[]> p_;
    size_t n_;
};

// Client side: the settings every engine connection and probe uses.
struct ClientSettings {
    std::string server_name;   // checked against the relay's certificate (SNI too)
    std::string ca_file;       // extra trust anchors (PEM); the system store is always loaded
    bool use_system_trust = true;
    bool tune_udp_buffers = true;  // session sockets are tuned, probe sockets are not
    std::optional<asio::ip::address> local_address;  // source address; unset: the system's choice
};

struct ServerSettings {
    ServerSettings() = default;
    ServerSettings(std::string cert, std::string key) : cert_file(std::move(cert)), key_file(std::move(key)) {}

    std::string cert_file;  // PEM chain
    std::string key_file;   // PEM key
    // Connections at once, handshaking or established; a new client past it is refused
    // (after its address was validated by Retry, so a spoofed source is never answered twice).
    size_t max_connections = 4096;
    // A connection not admitted (Connection::admit) this long after its first packet is
    // closed with application code 1 "login timed out", keep-alives notwithstanding.
    std::chrono::milliseconds admit_deadline{5000};
    // Stateless resets sent for unknown connections, per second (and as a burst).
    unsigned stateless_resets_per_second = 100;
    // Optional: counts each connection from its first packet until it is admitted or closes. A
    // client past the gate's ceilings (in total, or from its address, which Retry has
    // validated) or its address's failed-handshake allowance is refused, so clients that never
    // log in cannot hold the connection budget; one that closes unadmitted is a failure.
    std::shared_ptr<net::HandshakeGate> login_gate;
    // Told of each client the gate refused. Any thread.
    std::function<void(const asio::ip::udp::endpoint&, net::HandshakeGate::Verdict)> on_gate_refusal;
};

class Connection;

class Stream {
public:
    virtual ~Stream() = default;
    // Bytes in order; 0 means the peer finished its side. Error when reset or the
    // connection closed.
    virtual asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) = 0;
    // Queues all of data (copied); waits while this stream's queued bytes run more than
    // 256 KiB past the peer's flow-control credit for it (8 MiB window, returned only as the
    // peer reads) or the connection's 16 MiB of unacknowledged bytes is full, so a slow peer
    // back-pressures the writer.
    virtual asio::awaitable<Result<Unit>> write_all(ByteView data) = 0;
    // End of data towards the peer (after everything queued).
    virtual void finish() = 0;
    // Abandon both directions.
    virtual void reset(uint64_t app_code) = 0;
    // Higher goes first when several streams have data to send.
    virtual void set_priority(int priority) = 0;
    virtual int64_t id() const = 0;
};

// Parity beside the connection's packets (see core/fec): what this end sent and rebuilt.
struct FecCounters {
    bool enabled = false;
    uint64_t parity_datagrams = 0, parity_bytes = 0;  // sent, manifests included
    uint64_t repaired = 0, rejected = 0;               // rebuilt on arrival; rebuilds refused
    double loss_estimate = 0;  // of the path towards the peer, from the peer's reports
};

// What Connection::open_bidi_stream_with did: the stream, or the step that failed.
struct StreamOpening {
    enum class Failed { Nothing, Open, Timeout, FirstBytes };
    Failed failed = Failed::Nothing;
    Result<std::shared_ptr<Stream>> stream = make_error(ErrorCategory::Io, "not opened");
};

class Connection {
public:
    virtual ~Connection() = default;

    virtual asio::awaitable<Result<std::shared_ptr<Stream>>> open_bidi_stream() = 0;
    // Opens a stream and queues `first` on it in one trip to the connection's strand, waiting
    // at most `limit` for the handshake or for the peer to allow another stream. `opened` runs
    // on the strand as soon as that succeeded, before the caller is resumed.
    virtual asio::awaitable<StreamOpening> open_bidi_stream_with(Bytes first, std::chrono::milliseconds limit,
                                                                 std::function<void()> opened = {}) = 0;
    // Server side: the next stream the peer opened; error once the connection is closed.
    virtual asio::awaitable<Result<std::shared_ptr<Stream>>> accept_bidi_stream() = 0;

    // Sends CONNECTION_CLOSE with an application code and reason; idempotent.
    virtual void close(uint64_t app_code, std::string_view reason) = 0;
    virtual bool closed() const = 0;
    // Completes once the connection is closed (by either side, idle time-out, error).
    virtual asio::awaitable<void> wait_closed() = 0;
    // Why it closed, as display text ("" while open).
    virtual std::string close_reason() const = 0;
    // Smoothed round-trip estimate.
    virtual std::chrono::nanoseconds smoothed_rtt() const = 0;
    virtual asio::ip::udp::endpoint remote() const = 0;

    // Parity beside the packets (core/fec). enable_fec: the peer offered it; from now on this
    // end sends parity and reports, and rebuilds from the peer's. offer_fec: this end offered
    // it; it rebuilds from the peer's parity, and sends its own once it has heard the peer's
    // first parity or report. Each is idempotent.
    virtual void enable_fec() = 0;
    virtual void offer_fec() = 0;
    virtual FecCounters fec_counters() const = 0;

    // Server side: the peer proved who it is. Until then it may open one stream and send at
    // most kUnadmittedWindow bytes in all, and it is closed at the admit deadline. No-op on
    // the client side.
    virtual void admit() = 0;
};

// What a server connection's peer may send before it is admitted: one login, with room to spare.
inline constexpr uint64_t kUnadmittedWindow = 128 << 10;

// Handshake done (TLS verified, ALPN "crq1") or an error with the library's text.
// Io category for refused handshakes (certificate, ALPN, ICMP refused), Timeout for `limit`,
// Config for unusable settings (missing CA file, empty server name).
asio::awaitable<Result<std::shared_ptr<Connection>>> connect(asio::any_io_executor ex,
                                                             asio::ip::udp::endpoint remote,
                                                             ClientSettings settings,
                                                             std::chrono::milliseconds limit);

class Server {
public:
    virtual ~Server() = default;
    // Next connection whose handshake completed.
    virtual asio::awaitable<Result<std::shared_ptr<Connection>>> accept() = 0;
    virtual asio::ip::udp::endpoint local_endpoint() const = 0;
    virtual void stop() = 0;
    // Connections holding state now: handshaking, waiting for accept() or in use.
    virtual size_t connection_count() const = 0;
};

Result<std::shared_ptr<Server>> listen(asio::any_io_executor ex, asio::ip::udp::endpoint local,
                                       ServerSettings settings);

}  // namespace corvane::quic
