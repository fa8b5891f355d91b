// The striped tier: a fixed number of carriers to one relay, kept connected, each frame
// sent on the least-loaded one.
#pragma once
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/base/path_reporter.h"
#include "client/base/secure_random.h"
#include "client/base/reports.h"
#include "client/pool/carrier.h"
#include "client/pool/stream.h"
#include "core/protocol/hello.h"
#include "core/protocol/stream_limit.h"
#include "core/result.h"

namespace corvane::client {

inline constexpr auto kCarrierConnectTimeout = std::chrono::seconds(12);
inline constexpr auto kServerNonceTimeout = std::chrono::seconds(10);
inline constexpr auto kSlotStagger = std::chrono::milliseconds(60);
inline constexpr auto kFirstBackoff = std::chrono::milliseconds(300);
inline constexpr auto kBackoffAfterDrop = std::chrono::seconds(1);
inline constexpr auto kMaxBackoff = std::chrono::seconds(5);
inline constexpr int kOpenRetries = 50;
inline constexpr auto kOpenRetryInterval = std::chrono::milliseconds(100);

inline constexpr std::string_view kErrConnectTimeout = "carrier connect timeout";
inline constexpr std::string_view kErrNonceTimeout = "server nonce timeout";
inline constexpr std::string_view kErrOverLimits = "the relay refused the carrier: over its limits for this token";
inline constexpr std::string_view kErrBadShare = "the relay's key share is not usable";
inline constexpr std::string_view kErrNoFirstFrame = "the relay took the hello and sent nothing";

struct PoolConfig {
    std::string server;
    std::string token;
    uint32_t carriers = 1;
    bool stripe = true;
};

// What a successful connect hands back: the carrier (tasks running) and its reader side.
struct ConnectedCarrier {
    std::shared_ptr<Carrier> carrier;
    asio::ip::tcp::socket read_half;
    core::FrameOpener recv;
};

class CarrierPool : public std::enable_shared_from_this<CarrierPool> {
public:
    // Tests shorten `liveness` to see silent carriers replaced quickly.
    static std::shared_ptr<CarrierPool> create(PoolConfig config, Liveness liveness = {});

    // Spawns one maintenance task per slot and returns at once. `runtime` owns the
    // executor's context and is lent to name-lookup threads (held weakly here).
    void start(asio::any_io_executor ex, std::weak_ptr<void> runtime = {});
    void shutdown();

    std::shared_ptr<Carrier> pick_carrier();
    PoolStats stats() const;
    PathReporter& path() { return path_; }

    // Nothing when no carrier came up within 5 s or the OPEN could not be queued.
    asio::awaitable<std::unique_ptr<MuxStream>> open_stream(std::string host, uint16_t port);
    void remove_stream(uint32_t id);

    // One carrier, handshake done; used by the maintenance task and by tests.
    asio::awaitable<Result<ConnectedCarrier>> connect_one(asio::any_io_executor ex);

    // Frame delivery from any carrier's reader.
    asio::awaitable<void> deliver(core::Frame frame);

    const PoolConfig& config() const { return config_; }
    const core::SessionId& session_id() const { return session_id_; }
    bool shutting_down() const { return shutting_down_.load(); }

private:
    CarrierPool(PoolConfig config, Liveness liveness);
    asio::awaitable<void> maintain_carrier(asio::any_io_executor ex, uint32_t index);
    // How a carrier's reader ended.
    // Impostor: the peer's frames fail their tags before any was good (it does not hold the
    // token's keys). Silent: no first frame in time.
    enum class ReaderEnd { Dropped, RefusedHello, RefusedOverLimits, Impostor, Silent };
    asio::awaitable<ReaderEnd> run_reader(std::shared_ptr<Carrier> carrier, asio::ip::tcp::socket& sock,
                                          core::FrameOpener recv, uint32_t index);
    // Carriers heard from and alive.
    uint32_t warm_count() const;
    // A carrier was heard from for the first time, or one that was has gone.
    // Logs the READY line of carrier #index+1 when gained.
    void on_warm_changed(bool gained, uint32_t index);
    // What a carrier's end or a failed connect means for the pool's path.
    void report_end(ReaderEnd end);
    void report_connect_error(const Error& error);
    // Once per run of failures with no carrier warm, so the app can say what is wrong.
    void report_impostor();
    std::shared_ptr<StreamRecv> find_stream(uint32_t id);
    // One more open stream, if the limit allows.
    bool reserve_stream();
    asio::awaitable<void> deliver_data(core::Frame frame);
    asio::awaitable<void> deliver_fin(core::Frame frame);
    asio::awaitable<void> deliver_reset(uint32_t id);
    // WINDOW: the relay's receive window (stream 0) or a grant for one stream.
    void on_window(uint32_t id, ByteView payload);
    // Resets streams that wait for a frame that will not come.
    asio::awaitable<void> watch_stalled_streams();
    // The relay started a new session: streams opened before (ids below `first_id`) are gone.
    // The payload, when present, is the session's stream limit.
    asio::awaitable<void> on_new_session(uint32_t first_id, ByteView payload);
    // Frames still queued on a dead carrier go out on live ones.
    asio::awaitable<void> resend_queued(Carrier& dead);

    struct Slot {
        mutable std::mutex mu;
        std::shared_ptr<Carrier> carrier;
    };

    PoolConfig config_;
    const Liveness liveness_;
    std::vector<Slot> slots_;
    Counter tx_bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
    Counter rx_bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
    core::SessionId session_id_{};
    mutable std::mutex streams_mu_;
    std::map<uint32_t, std::shared_ptr<StreamRecv>> streams_;
    std::atomic<uint32_t> pick_counter_{0};
    std::atomic<uint64_t> total_streams_{0};
    std::atomic<uint32_t> next_stream_id_{1};
    // Streams open now (a MuxStream exists), and how many may be.
    std::atomic<uint32_t> open_streams_{0};
    std::atomic<uint32_t> stream_limit_{core::client_stream_limit(core::kDefaultStreamCap)};
    // The relay's receive window per stream; 0 until it announces one.
    std::atomic<uint32_t> peer_window_{0};
    std::atomic<bool> shutting_down_{false};
    // Carriers that were heard from and have ended; a frame in flight may have gone with them.
    std::atomic<uint64_t> carrier_losses_{0};
    std::weak_ptr<void> runtime_;
    PathReporter path_{"tcp-striped"};

    friend class MuxStream;
};

}  // namespace corvane::client
