// A connection's streams: what ngtcp2 reports about them, and what the application asks of
// them through its Stream handles. Everything here runs on the connection's strand.
#include <asio/co_spawn.hpp>
#include <optional>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/quic/connection_driver.h"

namespace corvane::quic {

// The application's handle on a stream; dropping it abandons whatever was not finished.
class StreamHandle : public Stream {
public:
    // The handle shares ownership of the connection, so the driver is not destroyed while the
    // application still holds a stream.
    StreamHandle(std::shared_ptr<ConnectionDriver> c, std::shared_ptr<StreamState> s)
        : conn_(std::move(c)), st_(std::move(s)) {}
    // The last reference may be dropped on any thread, so the release is posted. The lambda copies
    // both pointers because the handle is gone when it runs.
    ~StreamHandle() override {
        asio::post(conn_->strand_, [c = conn_, s = st_] { c->stream_released(s); });
    }

    // The spawned coroutine has its own references to connection and stream. buf is only a view:
    // the caller must keep its memory alive until the read completes.
    asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
        auto op = asio::co_spawn(conn_->strand_, conn_->stream_read(conn_, st_, buf), asio::use_awaitable);
        co_return co_await std::move(op);
    }
    // Completes once the bytes are in the send buffer, not when the peer has them. data must stay
    // valid until then, as a write may wait for room half way through.
    asio::awaitable<Result<Unit>> write_all(ByteView data) override {
        auto op = asio::co_spawn(conn_->strand_, conn_->stream_write(conn_, st_, data), asio::use_awaitable);
        co_return co_await std::move(op);
    }
    // Returns at once. Call it after write_all() has completed: a write still waiting for room
    // when this runs fails with "write after finish".
    void finish() override {
        asio::post(conn_->strand_, [c = conn_, s = st_] { c->stream_finish(s); });
    }
    void reset(uint64_t app_code) override {
        asio::post(conn_->strand_, [c = conn_, s = st_, app_code] { c->stream_reset(s, app_code); });
    }
    void set_priority(int priority) override { st_->priority.store(priority); }
    int64_t id() const override { return st_->id; }

private:
    std::shared_ptr<ConnectionDriver> conn_;
    std::shared_ptr<StreamState> st_;
};

// ---- callbacks ----

std::shared_ptr<StreamState> ConnectionDriver::find_stream(int64_t sid) {
    // Null is an ordinary result, since on_stream_close() removes the id while events or handles
    // for it may remain.
    auto it = streams_.find(sid);
    return it == streams_.end() ? nullptr : it->second;
}

void ConnectionDriver::on_stream_open(int64_t sid) {
    // Bit 1 of a QUIC stream id marks a unidirectional stream: id 4 (binary 100) passes, id 6
    // (binary 110) is skipped.
    if (!is_remote_stream(sid) || (sid & 2)) return;
    auto s = std::make_shared<StreamState>(sid, strand_);
    streams_[sid] = s;
    // The stream waits here for accept_on_strand(), while streams_ already lets data for it be
    // stored.
    incoming_.push_back(s);
    signal_.cancel();
}

void ConnectionDriver::on_stream_data(int64_t sid, uint32_t flags, const uint8_t* data, size_t len) {
    // Counts discarded bytes too, since they used up connection credit like the rest.
    conn_received_ += len;
    auto s = find_stream(sid);
    if (!s || s->orphaned || s->read_err) {
        // Nobody will read these bytes: give the connection credit back at once.
        return_conn_credit(len);
        if (s && !s->gone) ngtcp2_conn_extend_max_stream_offset(conn_, sid, len);
        return;
    }
    s->recv.push(data, len);
    // Set after the push, and stream_read() looks at the buffer first, so the last bytes are read
    // before the end is reported.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
    s->rsignal.cancel();
}

void ConnectionDriver::on_acked(int64_t sid, uint64_t off, uint64_t len) {
    auto s = find_stream(sid);
    if (!s) return;
    // conn_buffered_ is shared by the streams, so a writer on another stream may be waiting for
    // this room. Those are woken only when the total drops from the cap or above to below it.
    bool was_full = conn_buffered_ >= kSendBufferCap;
    // drop_send() has already subtracted a dropped stream's bytes; subtracting here again would
    // count them twice.
    if (!s->send_dropped) conn_buffered_ -= std::min(conn_buffered_, len);
    s->send.ack_to(off + len);
    s->wsignal.cancel();
    if (was_full && conn_buffered_ < kSendBufferCap)
        for (auto& [id, st] : streams_) st->wsignal.cancel();
}

void ConnectionDriver::on_stream_close(int64_t sid, uint32_t flags, uint64_t code) {
    auto it = streams_.find(sid);
    if (is_remote_stream(sid) && !(sid & 2)) {
        // An unadmitted peer gets no stream back for the one it closed until admit().
        if (admitted_) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        else ++held_stream_credit_;
    }
    if (it == streams_.end()) return;
    auto s = it->second;
    streams_.erase(it);
    // From here on ngtcp2 no longer knows the id, and the other methods check gone before they
    // pass it on.
    s->gone = true;
    std::string why = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                          ? "stream closed with code " + std::to_string(code)
                          : "stream closed";
    // Without a FIN the data is incomplete. Bytes already buffered can still be read; the error
    // follows them.
    if (!s->recv_fin && !s->read_err) s->read_err = why;
    // Must come before drop_send(), which sets send_dropped and would hide the unsent bytes from
    // this test.
    if (s->wants_send() || (s->send.has_unsent() && !s->send_dropped)) {
        if (!s->write_err) s->write_err = why;
    }
    drop_send(*s);
    // Must follow drop_send(), which needs the unacknowledged count to correct conn_buffered_.
    s->send.clear();
    // With a handle still out, the unread bytes stay for the application to read.
    if (s->orphaned) drop_recv(*s);
    std::erase(incoming_, s);
    s->wake();
}

void ConnectionDriver::on_stream_reset(int64_t sid, uint64_t code) {
    auto s = find_stream(sid);
    if (!s) return;
    // The first error is kept, so a later event does not hide the original cause. Only the
    // receiving half ends here; writing goes on.
    if (!s->read_err) s->read_err = "stream reset by peer (code " + std::to_string(code) + ")";
    drop_recv(*s);
    s->rsignal.cancel();
}

void ConnectionDriver::on_stop_sending(int64_t sid, uint64_t code) {
    auto s = find_stream(sid);
    if (!s) return;
    if (!s->write_err) s->write_err = "peer stopped reading (code " + std::to_string(code) + ")";
    // Bytes still queued will not be wanted, so their share of the connection's send buffer is
    // freed for other streams.
    drop_send(*s);
    s->wsignal.cancel();
}

void ConnectionDriver::on_extend_stream_data(int64_t sid) {
    auto s = find_stream(sid);
    if (!s) return;
    // The peer has granted more stream credit: the stream can send again, and a writer held back
    // by that credit recomputes its room.
    s->blocked = false;
    list_sendable(s);
    s->wsignal.cancel();
}

void ConnectionDriver::drop_send(StreamState& s) {
    // Makes repeated calls harmless to the count. With 5000 bytes buffered and 2000 of them
    // unacknowledged here, the total becomes 3000, and a second call or a late acknowledgement
    // leaves it there.
    if (s.send_dropped) return;
    conn_buffered_ -= std::min(conn_buffered_, s.send.unacked());
    s.send_dropped = true;
    for (auto& [id, st] : streams_) st->wsignal.cancel();
}

void ConnectionDriver::drop_recv(StreamState& s) {
    uint64_t unread = s.recv.drop();
    // Unread bytes still hold connection credit; without this, abandoned streams would slowly use
    // up the window the other streams share.
    if (unread && conn_ && !closed_) return_conn_credit(unread);
}

void ConnectionDriver::return_conn_credit(uint64_t n) {
    // Each grant to ngtcp2 goes with the same addition to conn_granted_, so connection credit must
    // be returned through this method to keep the two in step.
    ngtcp2_conn_extend_max_offset(conn_, n);
    conn_granted_ += n;
}

// ---- application operations ----

asio::awaitable<Result<size_t>> ConnectionDriver::stream_read(std::shared_ptr<ConnectionDriver> self,
                                                              std::shared_ptr<StreamState> s,
                                                              std::span<uint8_t> buf) {
    // Checks in order: buffered bytes, error, end of stream, closed connection, so data that did
    // arrive is delivered before any of the others is reported. self keeps the connection alive
    // while the coroutine waits.
    for (;;) {
        if (s->recv.buffered() > 0) {
            if (buf.empty()) co_return size_t(0);
            size_t n = s->recv.read(buf);
            // Credit goes back only as the application consumes, so a slow reader
            // back-pressures the sender instead of growing this buffer.
            if (conn_ && !closed_) {
                // A closed stream takes no more stream credit, but the connection credit for its
                // bytes is still owed.
                if (!s->gone) ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
                return_conn_credit(n);
                schedule_flush();
            }
            co_return n;
        }
        if (s->read_err) co_return make_error(ErrorCategory::Io, *s->read_err);
        if (s->recv_fin) co_return size_t(0);
        if (closed_) co_return closed_error();
        // A wake-up promises nothing, as the signal is also cancelled for other reasons, so the
        // loop checks everything again.
        co_await wait_signal(s->rsignal);
    }
}

asio::awaitable<Result<Unit>> ConnectionDriver::stream_write(std::shared_ptr<ConnectionDriver> self,
                                                             std::shared_ptr<StreamState> s, ByteView data) {
    size_t pos = 0;
    for (;;) {
        // Errors come before the length check, so even an empty write reports them. The finish
        // check comes after it, so an empty write after finish() succeeds.
        if (s->write_err) co_return make_error(ErrorCategory::Io, *s->write_err);
        if (closed_) co_return closed_error();
        if (pos == data.size()) co_return Unit{};
        if (s->fin_requested) co_return make_error(ErrorCategory::Config, "write after finish");
        uint64_t credit = s->gone ? 0 : ngtcp2_conn_get_max_stream_data_left(conn_, s->id);
        // The comparison avoids an unsigned wrap: at or over the cap the room is 0, not a huge
        // number.
        uint64_t conn_room = conn_buffered_ < kSendBufferCap ? kSendBufferCap - conn_buffered_ : 0;
        uint64_t room = write_room(s->send, credit, conn_room, kSendSlack);
        if (room == 0) {
            co_await wait_signal(s->wsignal);
            continue;
        }
        // One pass takes the smallest of the three. With room for 3000 bytes and 10000 left, it
        // appends at most 3000, and the next pass computes the room afresh.
        size_t n = size_t(std::min<uint64_t>({room, data.size() - pos, kMaxChunk}));
        s->send.append(data.subspan(pos, n));
        conn_buffered_ += n;
        pos += n;
        list_sendable(s);
        schedule_flush();
    }
}

void ConnectionDriver::stream_finish(const std::shared_ptr<StreamState>& s) {
    // A second finish, or one after a write error, changes nothing. Bytes queued before the first
    // one still go out.
    if (s->fin_requested || s->write_err) return;
    s->fin_requested = true;
    list_sendable(s);
    schedule_flush();
}

void ConnectionDriver::stream_reset(const std::shared_ptr<StreamState>& s, uint64_t code) {
    // The errors are set before wake(), so a waiting reader or writer finds them when it looks
    // again.
    if (!s->write_err) s->write_err = "stream reset locally";
    if (!s->read_err && !s->recv_fin) s->read_err = "stream reset locally";
    drop_send(*s);
    drop_recv(*s);
    if (conn_ && !closed_ && !s->gone) ngtcp2_conn_shutdown_stream(conn_, s->id, code);
    s->wake();
    schedule_flush();
}

void ConnectionDriver::stream_released(const std::shared_ptr<StreamState>& s) {
    // Set first, so data arriving from now on is dropped by on_stream_data() and its credit
    // returned.
    s->orphaned = true;
    if (!conn_ || closed_ || s->gone) {
        drop_recv(*s);
        return;
    }
    // A peer that already sent its FIN, or a read side that already failed, needs no request to
    // stop.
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

// An empty optional means not yet: wait on signal_ and try again. An error inside the Result is
// final.
std::optional<Result<std::shared_ptr<StreamState>>> ConnectionDriver::try_open_stream() {
    if (!handshake_done_) return std::nullopt;
    int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
    if (rv != 0) return make_error(ErrorCategory::Io, std::string("cannot open a QUIC stream: ") + ngtcp2_strerror(rv));
    auto s = std::make_shared<StreamState>(sid, strand_);
    streams_[sid] = s;
    return s;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> ConnectionDriver::open_on_strand(
    std::shared_ptr<ConnectionDriver> self) {
    for (;;) {
        if (closed_) co_return closed_error();
        if (auto opened = try_open_stream()) {
            if (!*opened) co_return opened->error();
            co_return std::shared_ptr<Stream>(std::make_shared<StreamHandle>(self, **opened));
        }
        co_await wait_signal(signal_);
    }
}

asio::awaitable<StreamOpening> ConnectionDriver::open_with_on_strand(std::shared_ptr<ConnectionDriver> self,
                                                                     Bytes first, Clock::time_point deadline,
                                                                     std::function<void()> opened) {
    using Failed = StreamOpening::Failed;
    // Armed only if the stream cannot be opened at once; on expiry it wakes the wait below.
    std::optional<asio::steady_timer> limit;
    // Shared with the timer's handler, which may still run after this coroutine has ended and its
    // locals are gone.
    auto expired = std::make_shared<bool>(false);
    std::shared_ptr<StreamState> s;
    for (;;) {
        if (closed_) co_return StreamOpening{Failed::Open, closed_error()};
        // Tried before expired is checked, so a stream that becomes available just as the time
        // runs out is still used.
        if (auto tried = try_open_stream()) {
            if (!*tried) co_return StreamOpening{Failed::Open, tried->error()};
            s = std::move(**tried);
            break;
        }
        if (*expired) co_return StreamOpening{Failed::Timeout, make_error(ErrorCategory::Timeout, "stream open timed out")};
        if (!limit) {
            limit.emplace(strand_, deadline);
            limit->async_wait([self, expired](std::error_code ec) {
                if (ec) return;
                *expired = true;
                // Wakes other waiters on signal_ too; they find nothing changed and wait again.
                self->signal_.cancel();
            });
        }
        co_await wait_signal(signal_);
    }
    // The deadline covers opening only; writing the first bytes below has no time limit.
    if (limit) limit->cancel();
    // Made before the write, so that if the write fails, dropping the handle releases the stream.
    auto handle = std::make_shared<StreamHandle>(self, s);
    auto wrote = co_await stream_write(self, s, first);
    if (!wrote) co_return StreamOpening{Failed::FirstBytes, wrote.error()};
    // Runs on the strand once the first bytes are queued, which does not mean the peer has
    // received them. It should not block.
    if (opened) opened();
    co_return StreamOpening{Failed::Nothing, std::shared_ptr<Stream>(std::move(handle))};
}

asio::awaitable<Result<std::shared_ptr<Stream>>> ConnectionDriver::accept_on_strand(
    std::shared_ptr<ConnectionDriver> self) {
    for (;;) {
        // Checked before closed_, so streams still queued when the connection closes are handed
        // out first.
        if (!incoming_.empty()) {
            auto s = incoming_.front();
            incoming_.pop_front();
            co_return std::shared_ptr<Stream>(std::make_shared<StreamHandle>(self, s));
        }
        if (closed_) co_return closed_error();
        co_await wait_signal(signal_);
    }
}

asio::awaitable<Result<std::shared_ptr<Stream>>> ConnectionDriver::open_bidi_stream() {
    // shared_from_this() requires the driver to be owned by a shared_ptr. The caller resumes on
    // its own executor, not on the strand.
    auto op = asio::co_spawn(strand_, open_on_strand(shared_from_this()), asio::use_awaitable);
    co_return co_await std::move(op);
}

asio::awaitable<StreamOpening> ConnectionDriver::open_bidi_stream_with(Bytes first, std::chrono::milliseconds limit,
                                                                       std::function<void()> opened) {
    auto op = asio::co_spawn(
        strand_, open_with_on_strand(shared_from_this(), std::move(first), Clock::now() + limit, std::move(opened)),
        asio::use_awaitable);
    co_return co_await std::move(op);
}

asio::awaitable<Result<std::shared_ptr<Stream>>> ConnectionDriver::accept_bidi_stream() {
    auto op = asio::co_spawn(strand_, accept_on_strand(shared_from_this()), asio::use_awaitable);
    co_return co_await std::move(op);
}

}  // namespace corvane::quic
