/*
 * Runs one client's session over several carriers. on_frame finds or creates the stream for a
 * frame's id and passes the work on, while pick_carrier tells streams which carrier to send by.
 * The mutex m_ guards the carrier list, the stream maps and closed_, and is released before
 * streams are opened or aborted, carriers closed or the owner told. Once closed_ is set, no
 * carrier or stream is added. Losing the last carrier starts a timer that ends in close() unless
 * another one joins.
 */
#include "relay/session.h"

#include "core/protocol/stream_limit.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "relay/carrier_load.h"
#include "relay/async_util.h"
#include "relay/carrier.h"
#include "relay/relay_stream.h"

namespace corvane::relay {

// Members are initialised in the header's order, so memory_ reads its limit through ctx_, already
// set; the ctx parameter has been moved from by then.
Session::Session(std::string key, std::shared_ptr<const RelayContext> ctx, std::weak_ptr<SessionOwner> owner,
                 asio::any_io_executor exec, std::shared_ptr<Allowance> token_memory,
                 std::shared_ptr<Allowance> token_descriptors)
    : key_(std::move(key)),
      ctx_(std::move(ctx)),
      owner_(std::move(owner)),
      exec_(exec),
      memory_(std::make_shared<Allowance>(ctx_->limits.max_session_buffer)),
      token_memory_(std::move(token_memory)),
      token_descriptors_(std::move(token_descriptors)) {}

// Callers must have checked that id is not in streams_, as emplace would keep the existing entry.
// The session passes itself as a weak pointer because it already owns the stream; strong pointers
// both ways would keep both alive.
std::shared_ptr<RelayStream> Session::make_stream(uint32_t id) {
    auto s = std::make_shared<RelayStream>(weak_from_this(), ctx_, id, exec_,
                                           MemoryCharge(memory_, token_memory_, ctx_->load->memory, ctx_->load->active_tokens));
    streams_.emplace(id, s);
    return s;
}

void Session::refuse_stream(bool waiting_for_open) {
    ctx_->load->refusals.note(
        Refusal::StreamsPerSession, ctx_->log,
        "reset a stream: " +
            (waiting_for_open ? std::to_string(ctx_->limits.max_unopened_streams) + " streams waiting for their OPEN"
                              : std::to_string(ctx_->limits.max_streams_per_session) + " streams") +
            " per session reached");
}

// Without a token allowance there is nothing to charge. Otherwise one unit is held under the
// stream's id until stream_finished erases it or close() drops the map; a failed take records
// nothing.
bool Session::take_token_descriptor(uint32_t id) {
    if (!token_descriptors_) return true;
    auto hold = AllowanceHold::take(token_descriptors_, 1);
    if (!hold) return false;
    target_descriptors_[id] = std::move(hold);
    return true;
}

Session::Join Session::add_carrier(std::shared_ptr<Carrier> carrier) {
    {
        std::lock_guard lock(m_);
        // close() sets this under the same lock, so a carrier is either in the list that close()
        // empties or turned away here.
        if (closed_) return Join::Closed;
        if (carriers_.size() >= ctx_->limits.max_carriers_per_session) return Join::Full;
        if (token_descriptors_) {
            auto share = AllowanceHold::take(token_descriptors_, Carrier::kDescriptors);
            if (!share) return Join::OutOfTokenShare;
            carrier->keep_token_share(std::move(share));
        }
        carrier->set_room_signal(room_);
        carriers_.push_back(std::move(carrier));
        // Makes a pending grace timer stale, since it compares this number with the one it started
        // with.
        ++carrier_generation_;
    }
    room_->notify_all();
    return Join::Joined;
}

void Session::remove_carrier(const std::shared_ptr<Carrier>& carrier) {
    uint64_t generation;
    {
        std::lock_guard lock(m_);
        auto it = std::find(carriers_.begin(), carriers_.end(), carrier);
        if (it == carriers_.end()) return;
        carriers_.erase(it);
        if (closed_ || !carriers_.empty()) return;
        // Example: the first carrier joins (1) and leaves (2), and its timer remembers 2. If
        // another joins meanwhile (3), the timer wakes, sees 3 and does nothing; if that one
        // leaves too (4), a new timer runs the full grace.
        generation = ++carrier_generation_;
    }
    std::weak_ptr<Session> weak = weak_from_this();
    auto grace = ctx_->limits.session_grace;
    asio::co_spawn(
        exec_,
        [weak, grace, generation]() -> asio::awaitable<void> {
            co_await sleep_for(grace);
            auto self = weak.lock();
            if (!self) co_return;
            {
                // The lock must end with this block, because close() takes m_ again and the mutex
                // is not recursive.
                std::lock_guard lock(self->m_);
                if (self->carrier_generation_ != generation) co_return;  // a carrier came back
            }
            self->close();
        },
        asio::detached);
}

std::shared_ptr<Carrier> Session::pick_carrier() {
    std::lock_guard lock(m_);
    size_t n = carriers_.size();
    if (n == 0) return nullptr;
    // Each call starts one further on, and the strict comparison below keeps the first of equal
    // loads. With three equally loaded carriers and rotation_ at 4 the scan goes 1, 2, 0 and picks
    // 1; the next call picks 2.
    size_t start = rotation_++ % n;
    std::shared_ptr<Carrier> best;
    CarrierLoad best_load;
    for (size_t i = 0; i < n; ++i) {
        const auto& c = carriers_[(start + i) % n];
        if (!c->alive()) continue;
        CarrierLoad load{c->queued(), c->score()};
        if (!best || load < best_load) {
            best = c;
            best_load = load;
        }
    }
    return best;
}

bool Session::closed() const {
    std::lock_guard lock(m_);
    return closed_;
}

size_t Session::carrier_count() const {
    std::lock_guard lock(m_);
    return carriers_.size();
}

size_t Session::stream_count() const {
    std::lock_guard lock(m_);
    return streams_.size();
}

void Session::close() {
    std::unordered_map<uint32_t, std::shared_ptr<RelayStream>> streams;
    std::vector<std::shared_ptr<Carrier>> carriers;
    std::unordered_map<uint32_t, AllowanceHold> target_descriptors;  // given back once the streams end
    {
        std::lock_guard lock(m_);
        // Only the first call goes on, so the owner is told once, which the registry's count of
        // sessions relies on.
        if (closed_) return;
        closed_ = true;
        // Swapped out so that the calls below run without m_. A stream reporting back through
        // stream_finished then finds no entry and returns.
        streams.swap(streams_);
        carriers.swap(carriers_);
        target_descriptors.swap(target_descriptors_);
        unopened_.clear();
    }
    // Must run without m_: the registry's attach() calls closed() while holding its own mutex, so
    // taking the two in the opposite order could deadlock.
    if (auto owner = owner_.lock()) owner->forget(key_, this);
    for (auto& [id, s] : streams) s->abort();
    for (auto& c : carriers) c->close();
    room_->notify_all();
}

bool Session::recently_ended(uint32_t id) {
    auto now = Clock::now();
    // Entries are in order of time, so pruning stops at the first one still within open_wait.
    while (!ended_order_.empty() && now - ended_order_.front().first > ctx_->limits.open_wait) {
        auto [t, old] = ended_order_.front();
        ended_order_.pop_front();
        auto it = ended_.find(old);
        // If the id has a newer end time in the map, that one stays.
        if (it != ended_.end() && it->second == t) ended_.erase(it);
    }
    return ended_.count(id) != 0;
}

void Session::stream_finished(uint32_t id, const RelayStream* stream) {
    std::lock_guard lock(m_);
    auto it = streams_.find(id);
    // The pointer is compared too, so a late call from an earlier stream cannot remove another
    // that now uses the id.
    if (it == streams_.end() || it->second.get() != stream) return;
    streams_.erase(it);
    unopened_.erase(id);
    target_descriptors_.erase(id);
    auto now = Clock::now();
    ended_[id] = now;
    ended_order_.emplace_back(now, id);
}

std::shared_ptr<RelayStream> Session::stream_for_data(uint32_t id) {
    if (id == 0) return nullptr;
    std::shared_ptr<RelayStream> s;
    bool session_full = false;
    {
        std::lock_guard lock(m_);
        if (closed_) return nullptr;
        // Known streams come before the limits, so a full session keeps serving those it has.
        if (auto it = streams_.find(id); it != streams_.end()) return it->second;
        if (recently_ended(id)) return nullptr;
        session_full = streams_.size() >= core::relay_stream_ceiling(ctx_->limits.max_streams_per_session);
        // A stream made here also counts against the unopened limit until its OPEN arrives or it
        // finishes.
        if (!session_full && unopened_.size() < ctx_->limits.max_unopened_streams) {
            s = make_stream(id);
            unopened_.insert(id);
        }
    }
    if (!s) {
        refuse_stream(!session_full);
        return nullptr;
    }
    s->start_open_wait();
    return s;
}

// Frames of one stream may travel on different carriers, so its OPEN can arrive after its data; it
// then takes over the waiting stream instead of making one.
asio::awaitable<void> Session::handle_open(core::Frame& frame, const std::shared_ptr<Carrier>& from) {
    uint32_t id = frame.stream_id;
    if (id == 0) co_return;
    auto target = core::parse_open_payload(ByteView(frame.payload));
    std::shared_ptr<RelayStream> s;
    bool refuse = !target;
    bool out_of_share = false;
    {
        std::lock_guard lock(m_);
        if (closed_) co_return;
        if (auto it = streams_.find(id); it != streams_.end()) {
            s = it->second;
            unopened_.erase(id);
        } else if (recently_ended(id)) {
            co_return;
        } else if (streams_.size() >= core::relay_stream_ceiling(ctx_->limits.max_streams_per_session)) {
            refuse = true;
        } else if (!refuse) {
            s = make_stream(id);
        }
        // Charged only for an accepted stream. On failure, one made just above is already in
        // streams_, hence the abort below.
        out_of_share = !refuse && !take_token_descriptor(id);
    }
    if (out_of_share) {
        refuse = true;
        ctx_->load->refusals.note(Refusal::TokenDescriptors, ctx_->log,
                                  "reset a stream: its token holds " + std::to_string(ctx_->load->token_descriptors) +
                                      " descriptors");
    } else if (refuse && target) {
        // A payload that does not parse is refused as well, but not noted as a stream limit.
        refuse_stream(false);
    }
    if (refuse) {
        if (s) s->abort();
        // Sent after the lock is released, as the coroutine may suspend here.
        co_await from->send(core::Frame::reset(id));
        co_return;
    }
    s->open(std::move(target.value()), from);
}

// Taking the frame by value keeps it alive in this coroutine while handle_open, which has only a
// reference, is suspended.
asio::awaitable<void> Session::on_frame(core::Frame frame, const std::shared_ptr<Carrier>& from) {
    switch (frame.kind) {
        case core::kOpen:
            co_await handle_open(frame, from);
            break;
        case core::kData:
        case core::kDataDeflate: {
            // The stream first: data for one that has ended (or cannot start) is dropped
            // before any inflating.
            auto s = stream_for_data(frame.stream_id);
            if (!s) break;
            auto data = core::decode_seq_data(std::move(frame));
            if (!data) {
                // Corrupt, or inflating past the largest chunk a client sends: the stream
                // could never complete, so it ends now.
                ctx_->load->refusals.note(Refusal::BadData, ctx_->log, "reset a stream: " + data.error().message);
                s->reset();
                break;
            }
            co_await s->on_data(data->seq, std::move(data->data), from);
            break;
        }
        case core::kFin: {
            // A payload under four bytes gives a count of 0.
            uint32_t count = frame.payload.size() >= 4 ? get_u32(frame.payload.data()) : 0;
            if (auto s = stream_for_data(frame.stream_id)) s->on_fin(count);
            break;
        }
        case core::kReset: {
            std::shared_ptr<RelayStream> s;
            {
                std::lock_guard lock(m_);
                // Looked up directly, since stream_for_data would create a stream for an unknown
                // id.
                if (auto it = streams_.find(frame.stream_id); it != streams_.end()) s = it->second;
            }
            if (s) s->abort();
            break;
        }
        case core::kWindow: {
            if (frame.payload.size() < 4) break;
            uint32_t bytes = get_u32(frame.payload.data());
            // Id 0 names no stream: its value is the one peer_window() reports for the whole
            // session.
            if (frame.stream_id == 0) {
                peer_window_.store(bytes);
                break;
            }
            std::shared_ptr<RelayStream> s;
            {
                std::lock_guard lock(m_);
                if (auto it = streams_.find(frame.stream_id); it != streams_.end()) s = it->second;
            }
            if (s) s->on_window(bytes);
            break;
        }
        default:
            break;  // unknown kinds, and client-bound ones, are ignored
    }
}

}  // namespace corvane::relay
