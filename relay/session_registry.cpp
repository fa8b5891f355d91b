/*
 * Maps each carrier to its session and counts sessions per token. attach() finds or creates the
 * session and joins the carrier to it; when a session closes it calls forget(), which removes the
 * entry and lowers the token's count. The registry's mutex may be held while a session's is taken,
 * but not the reverse, so sessions are closed only after it is released.
 */
#include "relay/session_registry.h"

#include <algorithm>
#include <vector>

#include "relay/session.h"

namespace corvane::relay {

SessionRegistry::SessionRegistry(std::shared_ptr<const RelayContext> ctx, asio::any_io_executor exec)
    : ctx_(std::move(ctx)), exec_(exec) {}

std::shared_ptr<Session> SessionRegistry::attach(const core::SessionId& session_id, const core::Digest& secret,
                                                 std::shared_ptr<Carrier> carrier, bool& created,
                                                 Refusal& refusal) {
    std::string token_key(secret.begin(), secret.end());
    std::string key(session_id.begin(), session_id.end());
    // The secret goes last, so forget() and close_where() can cut it off the end of the key.
    key.append(token_key);
    while (true) {
        std::shared_ptr<Session> s;
        {
            std::lock_guard lock(m_);
            auto& slot = sessions_[key];
            created = !slot || slot->closed();
            if (created) {
                auto [it, first] = tokens_.try_emplace(token_key);
                TokenUse& use = it->second;
                if (first) ctx_->load->active_tokens->fetch_add(1);
                if (use.sessions >= ctx_->limits.max_sessions_per_token) {
                    // Removes the empty entry that the lookup by key has just inserted. A closed
                    // session still in the slot is left for its own forget().
                    if (!slot) sessions_.erase(key);
                    // Reached with a limit of 0: the token entry made above is undone, along with
                    // its count.
                    if (use.sessions == 0) forget_token(it);
                    refusal = Refusal::SessionsPerToken;
                    return nullptr;
                }
                ++use.sessions;
                if (!use.memory) use.memory = std::make_shared<Allowance>(ctx_->limits.max_token_buffer);
                if (!use.descriptors) use.descriptors = std::make_shared<Allowance>(ctx_->load->token_descriptors);
                slot = std::make_shared<Session>(key, ctx_, weak_from_this(), exec_, use.memory, use.descriptors);
            }
            s = slot;
        }
        // A session can end between the lookup and the join; then a fresh one is made.
        switch (s->add_carrier(carrier)) {
            case Session::Join::Joined: return s;
            case Session::Join::Full: refusal = Refusal::CarriersPerSession; return nullptr;
            case Session::Join::OutOfTokenShare: refusal = Refusal::TokenDescriptors; return nullptr;
            // The next pass finds the slot closed and puts a new session in it.
            case Session::Join::Closed: break;
        }
    }
}

// Called once for every session, when it closes.
void SessionRegistry::forget(const std::string& key, const Session* session) {
    std::lock_guard lock(m_);
    auto it = sessions_.find(key);
    // The key may already hold a replacement. If B has replaced the closed A, the token counts 2;
    // A's forget() leaves B in place and lowers the count to 1.
    if (it != sessions_.end() && it->second.get() == session) sessions_.erase(it);
    auto use = tokens_.find(key.substr(key.size() - sizeof(core::Digest)));
    if (use != tokens_.end() && --use->second.sessions == 0) forget_token(use);
}

void SessionRegistry::forget_token(std::map<std::string, TokenUse>::iterator it) {
    tokens_.erase(it);
    ctx_->load->active_tokens->fetch_sub(1);
}

void SessionRegistry::close_all() {
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(m_);
        // Copied first because close() calls forget(), which locks m_ and erases from this map.
        for (auto& [k, s] : sessions_) all.push_back(s);
    }
    for (auto& s : all) s->close();
}

size_t SessionRegistry::close_where(const std::function<bool(const core::Digest& secret)>& refused) {
    std::vector<std::shared_ptr<Session>> chosen;
    {
        std::lock_guard lock(m_);
        for (auto& [key, s] : sessions_) {
            core::Digest secret;
            std::copy(key.end() - secret.size(), key.end(), secret.begin());
            // Runs under m_, so the callback must not call back into the registry.
            if (refused(secret)) chosen.push_back(s);
        }
    }
    for (auto& s : chosen) s->close();
    return chosen.size();
}

size_t SessionRegistry::size() const {
    std::lock_guard lock(m_);
    return sessions_.size();
}

}  // namespace corvane::relay
