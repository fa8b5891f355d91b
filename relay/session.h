// All carriers that present one session id (under one token) are one client: its streams
// may use any of them, and the relay spreads its own frames over them by load.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/protocol/frame.h"
#include "relay/allowance.h"
#include "relay/relay_context.h"
#include "relay/room_signal.h"
#include "relay/session_owner.h"
#include "relay/stream_host.h"

namespace corvane::relay {

class Carrier;
class RelayStream;
class Session : public StreamHost, public std::enable_shared_from_this<Session> {
public:
    // What the session's streams buffer is charged to its own allowance, `token_memory`
    // (shared by the token's sessions) and the relay's; each opened stream's target
    // connection to `token_descriptors`, shared likewise.
    Session(std::string key, std::shared_ptr<const RelayContext> ctx, std::weak_ptr<SessionOwner> owner,
            asio::any_io_executor exec, std::shared_ptr<Allowance> token_memory,
            std::shared_ptr<Allowance> token_descriptors = nullptr);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Closed once the session has ended (the caller then starts a new one); Full when it has
    // as many carriers as it may.
    enum class Join { Joined, Closed, Full, OutOfTokenShare };
    Join add_carrier(std::shared_ptr<Carrier> carrier);
    // The last carrier leaving starts the grace period after which the session ends.
    void remove_carrier(const std::shared_ptr<Carrier>& carrier);
    // The alive carrier with the lowest load score; ties go round in turn. Null if none.
    std::shared_ptr<Carrier> pick_carrier() override;
    // Moves on whenever a carrier of this session makes room, gains or loses a carrier, or the
    // session closes.
    RoomSignal& room() override { return *room_; }

    // Acts on one client frame other than PING, read from `from`.
    asio::awaitable<void> on_frame(core::Frame frame, const std::shared_ptr<Carrier>& from);
    // The client's receive window per stream; 0 until it announces one.
    uint32_t peer_window() const override { return peer_window_.load(); }

    void stream_finished(uint32_t id, const RelayStream* stream) override;
    // Ends every stream and carrier; the owner forgets the session.
    void close();
    bool closed() const override;

    size_t carrier_count() const;
    size_t stream_count() const;

private:
    using Clock = std::chrono::steady_clock;

    // The stream for a data or FIN frame, created to wait for its OPEN when not known yet.
    std::shared_ptr<RelayStream> stream_for_data(uint32_t id);
    asio::awaitable<void> handle_open(core::Frame& frame, const std::shared_ptr<Carrier>& from);
    bool recently_ended(uint32_t id);  // caller holds m_
    std::shared_ptr<RelayStream> make_stream(uint32_t id);  // caller holds m_
    void refuse_stream(bool waiting_for_open);
    // The token's share of a descriptor for stream id's target; false when it has none left.
    bool take_token_descriptor(uint32_t id);  // caller holds m_

    const std::string key_;
    const std::shared_ptr<const RelayContext> ctx_;
    const std::weak_ptr<SessionOwner> owner_;
    asio::any_io_executor exec_;
    const std::shared_ptr<Allowance> memory_;
    const std::shared_ptr<Allowance> token_memory_;
    const std::shared_ptr<Allowance> token_descriptors_;

    mutable std::mutex m_;
    bool closed_ = false;
    uint64_t carrier_generation_ = 0;
    size_t rotation_ = 0;
    std::atomic<uint32_t> peer_window_{0};
    const std::shared_ptr<RoomSignal> room_ = std::make_shared<RoomSignal>();
    std::vector<std::shared_ptr<Carrier>> carriers_;
    std::unordered_map<uint32_t, std::shared_ptr<RelayStream>> streams_;
    std::unordered_set<uint32_t> unopened_;
    // Opened streams' shares of the token's descriptors, given back when they finish.
    std::unordered_map<uint32_t, AllowanceHold> target_descriptors_;
    // Streams that ended lately: late frames for them are dropped, not held as new streams.
    std::unordered_map<uint32_t, Clock::time_point> ended_;
    std::deque<std::pair<Clock::time_point, uint32_t>> ended_order_;
};

}  // namespace corvane::relay
