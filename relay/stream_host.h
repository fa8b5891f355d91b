// What a stream needs of the session it belongs to. The session implements it, so that a
// stream depends on this alone and never on the session's own header.
#pragma once
#include <cstdint>
#include <memory>

namespace corvane::relay {

class Carrier;
class RelayStream;
class RoomSignal;

class StreamHost {
public:
    virtual ~StreamHost() = default;
    // The alive carrier with the lowest load score; null if none.
    virtual std::shared_ptr<Carrier> pick_carrier() = 0;
    // Moves on whenever a carrier makes room, joins or leaves, or the session closes.
    virtual RoomSignal& room() = 0;
    // The client's receive window per stream; 0 until it announces one.
    virtual uint32_t peer_window() const = 0;
    virtual bool closed() const = 0;
    // The stream has ended both ways: its slot is free.
    virtual void stream_finished(uint32_t id, const RelayStream* stream) = 0;
};

}  // namespace corvane::relay
