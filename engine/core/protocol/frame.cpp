/*
 * Builds frames, writes their wire form, and reads received headers and payloads back. An outgoing
 * chunk goes through data_adaptive to data_deflated and deflate_level1, and falls back to data_raw
 * when compression does not pay; on the way in, decode_seq_data splits off the seq and passes
 * compressed bytes to inflate_all. Data payloads are drawn from the shared frame_buffers pool,
 * while each thread keeps its own compressor and scratch buffer. encode_into advances the cipher
 * stream, so frames must be encrypted in the order they are sent.
 */
#include "core/protocol/frame.h"

#include <zlib.h>

#include <cstring>
#include <optional>

#include "core/crypto/chacha20.h"
#include "core/protocol/frame_buffers.h"

namespace corvane::core {

// Four fixed bytes follow the host: a zero, two of port and the stripe flag. parse_open_payload
// finds them by counting back from the end, so this order must match it.
Frame Frame::open(uint32_t stream_id, std::string_view host, uint16_t port, bool stripe) {
    Frame f{kOpen, stream_id, {}};
    f.payload.reserve(host.size() + 4);
    f.payload.insert(f.payload.end(), host.begin(), host.end());
    f.payload.push_back(0);
    put_u16(f.payload, port);
    f.payload.push_back(stripe ? 1 : 0);
    return f;
}

Frame Frame::data_raw(uint32_t stream_id, uint32_t seq, ByteView data) {
    Frame f{kData, stream_id, frame_buffers().take(4 + data.size())};
    put_u32(f.payload, seq);
    f.payload.insert(f.payload.end(), data.begin(), data.end());
    return f;
}

namespace {

// DATA_DEFLATE for the chunk when it shrinks by more than 12 bytes.
std::optional<Frame> data_deflated(uint32_t stream_id, uint32_t seq, ByteView data) {
    if (data.size() < kMinCompressLen) return std::nullopt;
    // Scratch output, kept per thread so its storage is reused; a chunk that does not shrink
    // enough never takes a pool buffer for the result.
    thread_local Bytes z;
    // A 200-byte chunk must deflate to 187 bytes or fewer, since 188 + 12 already reaches 200. The
    // last test leaves room for the seq: 65,531 + 4 is exactly kMaxFramePayload.
    if (!deflate_level1(data, z) || z.size() + 12 >= data.size() || z.size() >= 65532) return std::nullopt;
    Frame f{kDataDeflate, stream_id, frame_buffers().take(4 + z.size())};
    put_u32(f.payload, seq);
    f.payload.insert(f.payload.end(), z.begin(), z.end());
    return f;
}

}  // namespace

Frame Frame::data_adaptive(uint32_t stream_id, uint32_t seq, ByteView data, bool compress) {
    if (compress) {
        // A chunk that is too short, fails to compress or barely shrinks gives no frame here, and
        // all three cases go out raw.
        if (auto f = data_deflated(stream_id, seq, data)) return std::move(*f);
    }
    return data_raw(stream_id, seq, data);
}

Frame Frame::data_adaptive_in_place(uint32_t stream_id, uint32_t seq, Bytes buf, size_t len, bool compress) {
    if (compress) {
        if (auto f = data_deflated(stream_id, seq, ByteView(buf.data() + 4, len))) {
            // The compressed bytes already sit in a buffer of their own, so the chunk's buffer can
            // go back to the pool.
            frame_buffers().give_back(std::move(buf));
            return std::move(*f);
        }
    }
    // Cuts off what lies past the chunk; the chunk itself stays where it was read, and the seq
    // then fills the 4 bytes in front of it.
    buf.resize(4 + len);
    set_u32(buf.data(), seq);
    return Frame{kData, stream_id, std::move(buf)};
}

Frame Frame::fin(uint32_t stream_id, uint32_t final_count) {
    Frame f{kFin, stream_id, {}};
    put_u32(f.payload, final_count);
    return f;
}

Frame Frame::reset(uint32_t stream_id) { return Frame{kReset, stream_id, {}}; }

Frame Frame::ping(uint64_t unix_ms) {
    Frame f{kPing, 0, {}};
    put_u64(f.payload, unix_ms);
    return f;
}

Frame Frame::pong(ByteView echoed) {
    return Frame{kPong, 0, Bytes(echoed.begin(), echoed.end())};
}

Frame Frame::new_session(uint32_t max_streams) {
    Frame f{kNewSession, 0, {}};
    put_u32(f.payload, max_streams);
    return f;
}

Frame Frame::window(uint32_t stream_id, uint32_t bytes) {
    Frame f{kWindow, stream_id, {}};
    put_u32(f.payload, bytes);
    return f;
}

// Writes 1 + 4 + 2 = kFrameHeaderLen bytes, at the offsets parse_frame_header reads. The payload
// must be at most kMaxFramePayload bytes for the 16-bit length to describe it.
void Frame::encode_header_into(Bytes& out) const {
    out.push_back(kind);
    put_u32(out, stream_id);
    put_u16(out, uint16_t(payload.size()));
}

void Frame::encode_plain_into(Bytes& out) const {
    encode_header_into(out);
    out.insert(out.end(), payload.begin(), payload.end());
}

void Frame::encode_into(ChaCha20Stream& send, Bytes& out) const {
    // Bytes already in out may be earlier encrypted frames, so the keystream starts at this
    // offset; the pointer is taken only after the append, which may move the buffer.
    size_t start = out.size();
    encode_plain_into(out);
    send.apply_keystream(out.data() + start, out.size() - start);
}

FrameHeader parse_frame_header(const uint8_t* h) {
    return FrameHeader{h[0], get_u32(h + 1), get_u16(h + 5)};
}

Result<SeqData> decode_seq_data(Frame frame) {
    // Also keeps the subtraction for rest from wrapping below zero.
    if (frame.payload.size() < 4) return make_error(ErrorCategory::Protocol, std::string(kErrMissingSeq));
    SeqData out;
    out.seq = get_u32(frame.payload.data());
    // Points into the payload, so it is only good in the branch that leaves the payload in place.
    ByteView rest(frame.payload.data() + 4, frame.payload.size() - 4);
    if (frame.kind == kData) {
        // Shifting the bytes down costs less than a second buffer of up to 64 KiB.
        out.data = std::move(frame.payload);
        out.data.erase(out.data.begin(), out.data.begin() + 4);
    } else if (frame.kind == kDataDeflate) {
        // A sender's chunk is at most 65,531 bytes before compression; more is a bomb, and
        // inflating stops as soon as it shows.
        if (!inflate_all(rest, out.data, kMaxDataChunk))
            return make_error(ErrorCategory::Protocol, std::string(kErrCorruptDeflate));
    }
    return out;
}

namespace {

// One compressor per thread, reset between chunks: a fresh deflateInit per chunk allocates
// and zeroes ~270 KiB, which the allocator hands back to the kernel each time, and that page
// churn cost far more than the compression itself.
class Level1Deflater {
public:
    Level1Deflater() { ready_ = deflateInit(&zs_, 1) == Z_OK; }
    ~Level1Deflater() {
        if (ready_) deflateEnd(&zs_);
    }
    // The reset drops the previous chunk's history, so each result is a complete zlib stream that
    // can be inflated without the ones before it.
    z_stream* get() {
        if (!ready_ || deflateReset(&zs_) != Z_OK) return nullptr;
        return &zs_;
    }

private:
    z_stream zs_{};
    bool ready_ = false;
};

}  // namespace

bool deflate_level1(ByteView in, Bytes& out) {
    thread_local Level1Deflater deflater;
    z_stream* zs = deflater.get();
    if (!zs) return false;
    // With room for the worst case, a single Z_FINISH call can complete the stream; any result but
    // Z_STREAM_END is therefore a failure.
    out.resize(deflateBound(zs, uLong(in.size())));
    zs->next_in = const_cast<Bytef*>(in.data());
    zs->avail_in = uInt(in.size());
    zs->next_out = out.data();
    zs->avail_out = uInt(out.size());
    int rc = deflate(zs, Z_FINISH);
    if (rc != Z_STREAM_END) return false;
    out.resize(zs->total_out);
    return true;
}

bool inflate_all(ByteView in, Bytes& out, size_t max_out) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    out.clear();
    // One byte of room past max_out lets a stream of exactly max_out bytes reach its end.
    const size_t room = max_out + 1;
    // Starts from a guess of four times the input: 100 bytes in give 1,024 of room, 1,000 give
    // 4,000, and the size doubles from there up to room.
    out.resize(std::min(std::max<size_t>(in.size() * 4, 1024), room));
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    int rc = Z_OK;
    while (true) {
        // Worked out afresh each round, because the resize below may have moved the buffer.
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = uInt(out.size() - zs.total_out);
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR is not final: it can just mean that the output is full, which more room
        // cures.
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        if (zs.avail_out != 0) {  // no progress possible: input ended before the stream did
            rc = Z_DATA_ERROR;
            break;
        }
        if (out.size() >= room) {
            rc = Z_MEM_ERROR;
            break;
        }
        out.resize(std::min(out.size() * 2, room));
    }
    size_t produced = zs.total_out;
    // Bytes left over after the stream's end are refused too, as is a stream that ends exactly on
    // the one extra byte.
    bool ok = rc == Z_STREAM_END && zs.avail_in == 0 && produced <= max_out;
    inflateEnd(&zs);
    if (!ok) return false;
    out.resize(produced);
    return true;
}

Result<OpenTarget> parse_open_payload(ByteView p) {
    if (p.size() < 4 || p[p.size() - 4] != 0)
        return make_error(ErrorCategory::Protocol, "malformed open frame");
    OpenTarget t;
    // For a 4-byte host the payload is 8 bytes: the zero at 4, the port at 5 and 6, the flag at 7.
    t.host.assign(reinterpret_cast<const char*>(p.data()), p.size() - 4);
    t.port = get_u16(p.data() + p.size() - 3);
    t.stripe = p[p.size() - 1] != 0;
    return t;
}

}  // namespace corvane::core
