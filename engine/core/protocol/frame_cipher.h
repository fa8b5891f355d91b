// One direction of a carrier's frames on the wire. Sealed (hello "CRW4"): each frame is a
// header record, the 7 header bytes sealed with ChaCha20-Poly1305 (23 bytes), then, when the
// payload is not empty, a payload record (length + 16 bytes); every record takes the next
// nonce of its direction: 4 zero bytes, then the record's number from 0 as a u64. A receiver
// learns a payload's length only from an authenticated header, and any change, loss,
// duplicate or reordering of records fails the next tag. Keystream (hello "CRW3", kept only
// for a relay that still admits it): header and payload XORed with one ChaCha20 stream.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/crypto/aead.h"
#include "core/crypto/chacha20.h"
#include "core/protocol/frame.h"

namespace corvane::core {

inline constexpr size_t kSealedHeaderLen = kFrameHeaderLen + kAeadTagLen;

// The nonce of a direction's record number n.
AeadNonce record_nonce(uint64_t n);

class FrameSealer {
public:
    explicit FrameSealer(const AeadKey& key) : key_(key) {}
    explicit FrameSealer(ChaCha20Stream keystream) : keystream_(keystream) {}

    bool sealed() const { return !keystream_; }
    // Wire bytes of a frame whose payload has this length.
    size_t wire_size(size_t payload_len) const;
    // Appends the frame's wire form to out.
    void seal_into(const Frame& f, Bytes& out);
    // The two halves of seal_into, for a writer that sends large payloads from where they lie:
    // the header's wire form appended to out, then the payload sealed in place with its tag
    // (none when not sealed) appended to tag_out. An empty payload takes no record.
    void seal_header_into(const Frame& f, Bytes& out);
    void seal_payload_in_place(std::span<uint8_t> payload, Bytes& tag_out);

private:
    AeadKey key_{};
    uint64_t records_ = 0;
    std::optional<ChaCha20Stream> keystream_;
};

class FrameOpener {
public:
    explicit FrameOpener(const AeadKey& key) : key_(key) {}
    explicit FrameOpener(ChaCha20Stream keystream) : keystream_(keystream) {}

    bool sealed() const { return !keystream_; }
    size_t header_wire_len() const { return keystream_ ? kFrameHeaderLen : kSealedHeaderLen; }
    size_t payload_wire_len(uint16_t len) const { return keystream_ || len == 0 ? len : len + kAeadTagLen; }
    // The header from its header_wire_len() wire bytes; nothing when its tag fails.
    std::optional<FrameHeader> open_header(const uint8_t* wire);
    // The payload from its payload_wire_len(len) wire bytes into out (len bytes); false when
    // its tag fails.
    bool open_payload(const uint8_t* wire, uint16_t len, uint8_t* out);

private:
    AeadKey key_{};
    uint64_t records_ = 0;
    std::optional<ChaCha20Stream> keystream_;
};

// Opens the frames in `wire` in order: every whole frame up to the first that fails its tag
// (failed) or is cut off (need more; the opener is left at that frame's start, so a later call
// with the wire from `consumed` on goes on). The carrier's reader does the same over its
// socket buffer; this is the form tests, tools and the fuzzer use.
struct OpenedFrames {
    std::vector<Frame> frames;
    bool failed = false;
    size_t consumed = 0;  // wire bytes of the frames returned
};
OpenedFrames open_frames(FrameOpener& opener, ByteView wire);

}  // namespace corvane::core
