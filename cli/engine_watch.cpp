/*
 * Runs events through verdict_for_event() and keeps the first verdict, stored before ended_ is set
 * so that a thread that sees ended() true can read it.
 */
#include "engine_watch.h"

#include "client/corvane.h"

EngineWatch::EngineWatch() { corvane_set_event_callback(&EngineWatch::on_event, this); }

EngineWatch::~EngineWatch() { corvane_set_event_callback(nullptr, nullptr); }

void EngineWatch::on_event(const char* json, void* user) {
    auto* self = static_cast<EngineWatch*>(user);
    if (self->ended_.load()) return;
    if (auto v = verdict_for_event(json)) {
        self->verdict_ = std::move(*v);
        self->ended_.store(true);  // publishes verdict_
    }
}
