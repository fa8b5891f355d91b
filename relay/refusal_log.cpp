#include "relay/refusal_log.h"

namespace corvane::relay {

std::string_view refusal_name(Refusal r) {
    switch (r) {
        case Refusal::Hello: return "hello";
        case Refusal::Login: return "login";
        case Refusal::Handshakes: return "handshakes";
        case Refusal::HandshakesPerAddress: return "handshakes_per_address";
        case Refusal::FailedHandshakes: return "failed_handshakes";
        case Refusal::Descriptors: return "descriptors";
        case Refusal::TokenDescriptors: return "token_descriptors";
        case Refusal::SessionsPerToken: return "sessions_per_token";
        case Refusal::CarriersPerSession: return "carriers_per_session";
        case Refusal::StreamsPerSession: return "streams_per_session";
        case Refusal::StreamMemory: return "stream_memory";
        case Refusal::SessionMemory: return "session_memory";
        case Refusal::TokenMemory: return "token_memory";
        case Refusal::RelayMemory: return "relay_memory";
        case Refusal::BadData: return "bad_data";
        case Refusal::FrameTimeout: return "frame_timeout";
        case Refusal::FrameAuth: return "frame_auth";
        case Refusal::Silent: return "silent";
        case Refusal::kCount: break;
    }
    return "?";
}

namespace {
std::string more_text(uint64_t n, Refusal r) {
    return std::to_string(n) + " more refused (" + std::string(refusal_name(r)) + ") since the last line";
}
}  // namespace

void RefusalLog::note(Refusal r, const Logger& log, std::string_view detail) {
    totals_[size_t(r)].fetch_add(1, std::memory_order_relaxed);
    uint64_t earlier = 0;
    {
        std::lock_guard lock(m_);
        Pending& p = pending_[size_t(r)];
        auto now = Clock::now();
        if (p.last_line != Clock::time_point{} && now - p.last_line < interval_) {
            ++p.unlogged;
            return;
        }
        p.last_line = now;
        earlier = p.unlogged;
        p.unlogged = 0;
    }
    std::string line(detail);
    if (earlier) line += " (" + more_text(earlier, r) + ")";
    log.line(line);
}

void RefusalLog::flush(const Logger& log) {
    for (size_t i = 0; i < size_t(Refusal::kCount); ++i) {
        uint64_t n = 0;
        {
            std::lock_guard lock(m_);
            Pending& p = pending_[i];
            auto now = Clock::now();
            if (p.unlogged == 0 || now - p.last_line < interval_) continue;
            n = p.unlogged;
            p.unlogged = 0;
            p.last_line = now;
        }
        log.line(more_text(n, Refusal(i)));
    }
}

std::string RefusalLog::summary() const {
    std::string out;
    for (size_t i = 0; i < size_t(Refusal::kCount); ++i) {
        uint64_t n = totals_[i].load(std::memory_order_relaxed);
        if (n == 0) continue;
        if (!out.empty()) out += ' ';
        out += std::string(refusal_name(Refusal(i))) + "=" + std::to_string(n);
    }
    return out.empty() ? "none" : out;
}

}  // namespace corvane::relay
