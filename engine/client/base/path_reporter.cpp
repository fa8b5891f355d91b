#include "client/base/path_reporter.h"

#include "client/base/events.h"

namespace corvane::client {

// Each method decides under its own lock and emits after it, inside the event order: an event
// handler may read the statistics, which take the state lock too.
void PathReporter::ready(std::string_view relay) {
    auto order = hold_events();
    {
        std::lock_guard lock(mu_);
        if (state_ == PathState::Ready && relay_ == relay) return;
        state_ = PathState::Ready;
        relay_ = relay;
    }
    emit_event(event::ready(tier_, relay));
}

void PathReporter::auth_refused(std::string_view relay) {
    auto order = hold_events();
    {
        std::lock_guard lock(mu_);
        if (state_ == PathState::AuthRefused) return;
        state_ = PathState::AuthRefused;
        relay_ = relay;
    }
    emit_event(event::auth_refused(relay));
}

void PathReporter::unreachable(std::string_view relay, std::string_view error) {
    auto order = hold_events();
    {
        std::lock_guard lock(mu_);
        if (state_ == PathState::Unreachable) return;
        state_ = PathState::Unreachable;
        relay_ = relay;
    }
    emit_event(event::relay_unreachable(relay, error));
}

void PathReporter::reconnecting(std::string_view reason) {
    auto order = hold_events();
    {
        std::lock_guard lock(mu_);
        if (state_ != PathState::Ready) return;
        state_ = PathState::Reconnecting;
    }
    emit_event(event::reconnecting(tier_, reason));
}

PathState PathReporter::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

std::string_view path_state_name(PathState s) {
    switch (s) {
    case PathState::Starting: return "starting";
    case PathState::Ready: return "ready";
    case PathState::Reconnecting: return "reconnecting";
    case PathState::AuthRefused: return "auth_refused";
    case PathState::Unreachable: return "relay_unreachable";
    }
    return "starting";
}

}  // namespace corvane::client
