// What one tier can do for traffic right now, reported once per change as an event. Both tiers
// hold one; the statistics read the same state, so the two never disagree.
#pragma once
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::client {

enum class PathState { Starting, Ready, Reconnecting, AuthRefused, Unreachable, Impostor };

class PathReporter {
public:
    explicit PathReporter(std::string tier) : tier_(std::move(tier)) {}

    // Traffic can flow through `relay` (again, or through another relay).
    void ready(std::string_view relay);
    // The relay answered and refused the access token.
    void auth_refused(std::string_view relay);
    // No answer from the relay (name lookup, connect, time-out).
    void unreachable(std::string_view relay, std::string_view error);
    // Whoever answered at `relay` does not hold the token's keys (or its bytes were altered on
    // the way). True when this is news (the event was sent).
    bool impostor(std::string_view relay);
    // The path that was ready is gone; a new one is being made.
    void reconnecting(std::string_view reason);

    PathState state() const;
    const std::string& tier() const { return tier_; }

private:
    // True when `decide` found a change, and the event was sent.
    template <class Decide>
    bool change(Decide decide, const std::string& event_text);
    // Under mu_: true when moving to `to` (through `relay`) is news.
    bool move_to(PathState to, std::string_view relay, bool relay_is_news);

    const std::string tier_;
    mutable std::mutex mu_;
    PathState state_ = PathState::Starting;
    std::string relay_;
};

// "starting", "ready", ... as the statistics show them.
std::string_view path_state_name(PathState s);

}  // namespace corvane::client
