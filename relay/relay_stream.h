// One proxied connection at the relay: the client's data frames, put back in order, go to
// the target; the target's bytes go back as numbered data frames over the session's carriers.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "core/protocol/frame.h"
#include "core/protocol/reorder_buffer.h"
#include "core/protocol/stall_tracker.h"
#include "core/protocol/stream_credit.h"
#include "relay/allowance.h"
#include "relay/memory_charge.h"
#include "relay/relay_context.h"
#include "relay/stream_host.h"

namespace corvane::relay {

class Carrier;

class RelayStream : public std::enable_shared_from_this<RelayStream> {
public:
    // What the stream buffers is charged through `memory`.
    RelayStream(std::weak_ptr<StreamHost> session, std::shared_ptr<const RelayContext> ctx, uint32_t id,
                asio::any_io_executor exec, MemoryCharge memory);
    ~RelayStream();
    RelayStream(const RelayStream&) = delete;
    RelayStream& operator=(const RelayStream&) = delete;

    uint32_t id() const { return id_; }

    // Frames can overtake the OPEN on another carrier; they are held this long for it.
    void start_open_wait();
    // Connects to the target. False when the stream was already opened or has ended.
    bool open(core::OpenTarget target, std::shared_ptr<Carrier> home);

    // Waits while too much in-order data is queued for the target, so the delivering
    // carrier's reader stops reading and TCP pushes back on the client; stops waiting when
    // that carrier dies. Data past the stream's or its owners' memory budget resets the stream.
    asio::awaitable<void> on_data(uint32_t seq, Bytes data, const std::shared_ptr<Carrier>& from);
    void on_fin(uint32_t final_count);
    // WINDOW: the client's reader took this many more bytes of the stream.
    void on_window(uint32_t bytes);
    // Client RESET, or the session ending: closes the target, sends nothing back.
    void abort() { fail(false); }
    // Client data the relay will not take (a frame that does not decode): closes the target
    // and sends RESET.
    void reset() { fail(true); }

private:
    asio::awaitable<void> connect_and_run();
    asio::awaitable<void> pump_to_target(asio::ip::tcp::socket& sock);
    asio::awaitable<void> pump_to_client(asio::ip::tcp::socket& sock);
    // Queues a frame on the home carrier (when asked and alive) or the least-loaded one,
    // waiting for a carrier while the session has none. False when the session is gone.
    asio::awaitable<bool> deliver(core::Frame frame, bool home_first);
    asio::awaitable<void> send_reset();
    // Waits until the client's window has room for n more bytes; false once the stream ended.
    asio::awaitable<bool> wait_for_credit(size_t n);
    // Resets the stream once it has waited too long for a missing frame.
    static asio::awaitable<void> watch_stall(std::weak_ptr<RelayStream> weak, std::chrono::milliseconds limit);

    bool is_closed() const;
    // Charges what the stream buffers now; the reason when a budget has no room. Holds m_.
    std::optional<Refusal> settle_memory_locked();
    void refuse(Refusal why, std::string_view what);
    void fail(bool notify_client);
    void finish_if_done();

    // Wake-ups only; the int carries nothing.
    using Signal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

    const std::weak_ptr<StreamHost> session_;
    const std::shared_ptr<const RelayContext> ctx_;
    const uint32_t id_;
    asio::any_io_executor exec_;
    // Both pumps run here, so they can share the one target socket.
    asio::strand<asio::any_io_executor> strand_;
    Signal writer_wake_;  // data or the end became available for the target
    Signal space_;        // the target's queue went down
    Signal credit_;       // the client granted more of its window

    mutable std::mutex m_;
    bool opened_ = false;
    bool closed_ = false;           // reset or abandoned; both directions over
    bool upstream_done_ = false;    // target's sending side shut after the client's FIN
    bool downstream_done_ = false;  // FIN or RESET queued for the client
    bool finalized_ = false;
    core::OpenTarget target_;
    std::shared_ptr<Carrier> home_;
    core::ReorderBuffer reorder_;
    core::StallTracker stall_{core::kStallChecks};
    core::SendCredit send_credit_;        // toward the client
    core::ReceiveCredit receive_credit_;  // data written to the target, handed back
    std::deque<Bytes> to_target_;
    size_t queued_bytes_ = 0;  // in to_target_ or being written
    asio::ip::tcp::socket target_sock_;  // closed with the stream
    int ctl_fd_ = -1;          // target_sock_'s, shut down from any thread to stop both pumps
    AllowanceHold descriptor_;
    MemoryCharge memory_;
    std::set<uint64_t> in_carriers_;
    std::set<uint64_t> out_carriers_;
    uint64_t rx_bytes_ = 0;  // client data written to the target
    uint64_t tx_bytes_ = 0;  // target data queued for the client
};

}  // namespace corvane::relay
