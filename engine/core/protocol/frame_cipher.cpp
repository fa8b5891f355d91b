/*
 * Turns frames into encrypted records and back, one direction per object. Sealer and opener each
 * count records, and the count is the nonce, so the opener must process the same records in the
 * same order as they were sealed; in keystream mode the position in the stream plays that part.
 * open_frames runs header and payload steps over a buffer and rewinds the opener at a frame that
 * is cut off.
 */
#include "core/protocol/frame_cipher.h"

#include <algorithm>

namespace corvane::core {

// The number goes in highest byte first: 258 puts 1 in nonce[10] and 2 in nonce[11].
AeadNonce record_nonce(uint64_t n) {
    AeadNonce nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(n >> (56 - 8 * i));
    return nonce;
}

// Sealed, 100 payload bytes take 23 + 100 + 16 = 139 on the wire, and an empty payload just 23.
size_t FrameSealer::wire_size(size_t payload_len) const {
    if (keystream_) return kFrameHeaderLen + payload_len;
    return kSealedHeaderLen + payload_len + (payload_len ? kAeadTagLen : 0);
}

void FrameSealer::seal_header_into(const Frame& f, Bytes& out) {
    const size_t start = out.size();
    f.encode_header_into(out);
    if (keystream_) {
        keystream_->apply_keystream(out.data() + start, kFrameHeaderLen);
        return;
    }
    const AeadTag tag = aead_seal(key_, record_nonce(records_++), {}, out.data() + start, out.data() + start,
                                  kFrameHeaderLen);
    out.insert(out.end(), tag.begin(), tag.end());
}

// tag_out may be the vector that holds payload, as in seal_into, so the tag is appended only once
// the span is no longer needed: growing the vector may move it.
void FrameSealer::seal_payload_in_place(std::span<uint8_t> payload, Bytes& tag_out) {
    if (payload.empty()) return;
    if (keystream_) {
        keystream_->apply_keystream(payload);
        return;
    }
    const AeadTag tag = aead_seal(key_, record_nonce(records_++), {}, payload.data(), payload.data(), payload.size());
    tag_out.insert(tag_out.end(), tag.begin(), tag.end());
}

void FrameSealer::seal_into(const Frame& f, Bytes& out) {
    seal_header_into(f, out);
    const size_t start = out.size();
    out.insert(out.end(), f.payload.begin(), f.payload.end());
    // The tag lands after the payload it covers.
    seal_payload_in_place(std::span<uint8_t>(out.data() + start, f.payload.size()), out);
}

std::optional<FrameHeader> FrameOpener::open_header(const uint8_t* wire) {
    uint8_t plain[kFrameHeaderLen];
    if (keystream_) {
        keystream_->apply_keystream(wire, plain, kFrameHeaderLen);
    } else if (!aead_open(key_, record_nonce(records_++), {}, wire, plain, kFrameHeaderLen,
                          wire + kFrameHeaderLen)) {
        return std::nullopt;
    }
    return parse_frame_header(plain);
}

bool FrameOpener::open_payload(const uint8_t* wire, uint16_t len, uint8_t* out) {
    // The sealer spends no record on an empty payload; counting one here would make the next
    // header's tag fail.
    if (len == 0) return true;
    if (keystream_) {
        keystream_->apply_keystream(wire, out, len);
        return true;
    }
    return aead_open(key_, record_nonce(records_++), {}, wire, out, len, wire + len);
}

OpenedFrames open_frames(FrameOpener& opener, ByteView wire) {
    OpenedFrames out;
    size_t pos = 0;
    while (wire.size() - pos >= opener.header_wire_len()) {
        const FrameOpener at_frame = opener;
        auto h = opener.open_header(wire.data() + pos);
        if (!h) {
            out.failed = true;
            break;
        }
        const size_t body = opener.payload_wire_len(h->length);
        // pos stays within wire and the loop has checked for a whole header, so neither
        // subtraction wraps.
        if (wire.size() - pos - opener.header_wire_len() < body) {
            // Opening the header used up a nonce or keystream bytes; the saved copy lets the same
            // header be opened again once more bytes arrive.
            opener = at_frame;
            break;
        }
        Frame f{h->kind, h->stream_id, Bytes(h->length)};
        if (!opener.open_payload(wire.data() + pos + opener.header_wire_len(), h->length, f.payload.data())) {
            out.failed = true;
            break;
        }
        pos += opener.header_wire_len() + body;
        out.frames.push_back(std::move(f));
        out.consumed = pos;
    }
    return out;
}

}  // namespace corvane::core
