/*
 * Keeps the current path state with its relay and sends an event only when a report changes it.
 * The reporting methods hand change a decision and a finished event text; the decision runs under
 * mu_, mostly through move_to, and the event goes out once mu_ is free. The lock order is the
 * event lock first, then mu_.
 */
#include "client/base/path_reporter.h"

#include "client/base/events.h"

namespace corvane::client {

// Each change is decided under the state lock and emitted after it, inside the event order:
// an event handler may read the statistics, which take the state lock too.
template <class Decide>
bool PathReporter::change(Decide decide, const std::string& event_text) {
    // Held until after the emit, so two threads cannot send their events in the opposite order to
    // their changes. The mutex is recursive, so emit_event can lock it again.
    auto order = hold_events();
    {
        std::lock_guard lock(mu_);
        if (!decide()) return false;
    }
    emit_event(event_text);
    return true;
}

void PathReporter::ready(std::string_view relay) {
    change([&] { return move_to(PathState::Ready, relay, true); }, event::ready(tier_, relay));
}

void PathReporter::auth_refused(std::string_view relay) {
    change([&] { return move_to(PathState::AuthRefused, relay, false); }, event::auth_refused(relay));
}

void PathReporter::unreachable(std::string_view relay, std::string_view error) {
    // Repeated failures send one event: while the state stays Unreachable, another relay or error
    // text is not news.
    change([&] { return move_to(PathState::Unreachable, relay, false); }, event::relay_unreachable(relay, error));
}

bool PathReporter::impostor(std::string_view relay) {
    return change([&] { return move_to(PathState::Impostor, relay, false); }, event::relay_impostor(relay));
}

void PathReporter::reconnecting(std::string_view reason) {
    change(
        [&] {
            if (state_ != PathState::Ready) return false;  // nothing was ready: nothing lost
            state_ = PathState::Reconnecting;
            return true;
        },
        event::reconnecting(tier_, reason));
}

bool PathReporter::move_to(PathState to, std::string_view relay, bool relay_is_news) {
    // Ready through A and then through B is news because ready passes true; a second ready through
    // A is not.
    if (state_ == to && (!relay_is_news || relay_ == relay)) return false;
    state_ = to;
    relay_ = relay;
    return true;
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
    case PathState::Impostor: return "relay_impostor";
    }
    return "starting";
}

}  // namespace corvane::client
