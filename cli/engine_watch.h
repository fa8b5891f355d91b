// Listens to the engine's events for `corvane run`.
#pragma once
#include <atomic>

#include "engine_verdict.h"

// Registers itself as the engine's event callback for its lifetime.
class EngineWatch {
public:
    EngineWatch();
    ~EngineWatch();
    EngineWatch(const EngineWatch&) = delete;
    EngineWatch& operator=(const EngineWatch&) = delete;

    bool ended() const { return ended_.load(); }
    // Only after ended() is true.
    const EngineVerdict& verdict() const { return verdict_; }

private:
    static void on_event(const char* json, void* self);

    std::atomic<bool> ended_{false};
    EngineVerdict verdict_{0, {}};
};
