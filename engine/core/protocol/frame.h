// Frames: the unit carried by every carrier connection, in both directions.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace corvane::core {

class ChaCha20Stream;

enum FrameKind : uint8_t {
    kOpen = 1,
    kData = 2,
    kDataDeflate = 3,
    kFin = 4,
    kReset = 5,
    kPing = 6,
    kPong = 7,
    // Relay, stream 0: this carrier began a new session; the relay holds no stream of this
    // session id from before it (it restarted, or the session's grace ran out). Payload: the
    // most streams the session may have open at once (u32). Peers that do not know the kind
    // ignore it.
    kNewSession = 8,
    // Both ways. Stream 0: the sender's receive window per stream (u32 bytes); from then on
    // the peer keeps each stream's unconsumed data under it. Stream n: n's reader consumed
    // this many more bytes (u32), which the peer may send again.
    kWindow = 9,
};

inline constexpr size_t kFrameHeaderLen = 7;
inline constexpr size_t kMaxFramePayload = 65535;
// seq (4 bytes) shares the 16-bit length with the data.
inline constexpr size_t kMaxDataChunk = kMaxFramePayload - 4;
// Compression only pays from this size on, and only when it saves more than 12 bytes.
inline constexpr size_t kMinCompressLen = 128;

inline constexpr std::string_view kErrMissingSeq = "data frame missing seq";
inline constexpr std::string_view kErrCorruptDeflate = "corrupt deflate stream";

struct FrameHeader {
    uint8_t kind = 0;
    uint32_t stream_id = 0;
    uint16_t length = 0;
};

struct SeqData {
    uint32_t seq = 0;
    Bytes data;
};

struct Frame {
    uint8_t kind = 0;
    uint32_t stream_id = 0;
    Bytes payload;

    static Frame open(uint32_t stream_id, std::string_view host, uint16_t port, bool stripe);
    // DATA, or DATA_DEFLATE when compress is set and the chunk shrinks enough.
    static Frame data_adaptive(uint32_t stream_id, uint32_t seq, ByteView data, bool compress);
    static Frame data_raw(uint32_t stream_id, uint32_t seq, ByteView data);
    // As data_adaptive, but a DATA frame is built in `buf` itself, which holds 4 bytes of room
    // for the seq and then the `len` bytes of the chunk (and may hold more, which is cut off):
    // reading a chunk straight into its frame costs no copy.
    static Frame data_adaptive_in_place(uint32_t stream_id, uint32_t seq, Bytes buf, size_t len, bool compress);
    static Frame fin(uint32_t stream_id, uint32_t final_count);
    static Frame reset(uint32_t stream_id);
    static Frame ping(uint64_t unix_ms);
    static Frame pong(ByteView echoed);
    static Frame new_session(uint32_t max_streams);
    static Frame window(uint32_t stream_id, uint32_t bytes);

    size_t wire_size() const { return kFrameHeaderLen + payload.size(); }

    // Appends header + payload to out and encrypts exactly the appended bytes.
    void encode_into(ChaCha20Stream& send, Bytes& out) const;
    // Plain (unencrypted) wire form, for tests and tools.
    void encode_plain_into(Bytes& out) const;
    // Only the plain header (kind, stream id, payload length).
    void encode_header_into(Bytes& out) const;
};

FrameHeader parse_frame_header(const uint8_t* header7);

// Kinds 2 and 3 give (seq, data); other kinds give the seq read from the payload and no data.
// A DATA frame's payload buffer becomes the data, so pass the frame by move where it can go.
Result<SeqData> decode_seq_data(Frame frame);

// Zlib-format DEFLATE at level 1; false when the compressor failed.
bool deflate_level1(ByteView in, Bytes& out);
// Whole zlib stream; false when it does not inflate cleanly to its end or exceeds max_out.
bool inflate_all(ByteView in, Bytes& out, size_t max_out);

// Parsed OPEN payload: host, 0x00, port, stripe flag.
struct OpenTarget {
    std::string host;
    uint16_t port = 0;
    bool stripe = false;
};
Result<OpenTarget> parse_open_payload(ByteView payload);

}  // namespace corvane::core
