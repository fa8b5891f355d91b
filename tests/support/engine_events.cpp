/*
 * Collects the JSON events that the engine passes to a callback and lets a test count or await
 * them. The callback parses each event, appends it under the mutex and wakes the waiters, which
 * evaluate the whole list again.
 */
#include "support/engine_events.h"

#include "client/base/events.h"

namespace corvane::testing {

EngineEvents::EngineEvents() { client::set_event_callback(&EngineEvents::on_event, this); }

EngineEvents::~EngineEvents() { client::set_event_callback(nullptr, nullptr); }

void EngineEvents::on_event(const char* json, void* user) {
    auto* self = static_cast<EngineEvents*>(user);
    // With exceptions off, malformed text yields a discarded value. It is stored too; the readers
    // check is_object() first, because value() throws on anything else.
    auto j = nlohmann::json::parse(json, nullptr, false);
    {
        std::lock_guard lock(self->mu_);
        self->events_.push_back(std::move(j));
    }
    self->cv_.notify_all();
}

size_t EngineEvents::count(const std::string& kind, const Match& match) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_)
        if (e.is_object() && e.value("event", "") == kind && (!match || match(e))) ++n;
    return n;
}

bool EngineEvents::wait_for(const std::string& kind, std::chrono::milliseconds limit, size_t min_count,
                            const Match& match) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    // Counts here rather than through count(), which would lock the mutex this thread already
    // holds.
    auto enough = [&] {
        size_t n = 0;
        for (const auto& e : events_)
            if (e.is_object() && e.value("event", "") == kind && (!match || match(e))) ++n;
        return n >= min_count;
    };
    // The predicate runs before any waiting, so events that came earlier count as well.
    return cv_.wait_until(lock, deadline, enough);
}

std::string EngineEvents::kinds() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : events_) {
        if (!out.empty()) out += ' ';
        out += e.is_object() ? e.value("event", "?") : "(not an object)";
    }
    return out;
}

std::vector<nlohmann::json> EngineEvents::all() const {
    std::lock_guard lock(mu_);
    return events_;
}

}  // namespace corvane::testing
