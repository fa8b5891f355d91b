// The live sessions of the relay, keyed by session id and the token's carrier secret, so
// that a carrier presenting another token can never join someone else's session.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>

#include "core/crypto/sha256.h"
#include "core/protocol/hello.h"
#include "relay/allowance.h"
#include "relay/relay_context.h"
#include "relay/session_owner.h"

namespace corvane::relay {

class Carrier;
class Session;

class SessionRegistry : public SessionOwner, public std::enable_shared_from_this<SessionRegistry> {
public:
    SessionRegistry(std::shared_ptr<const RelayContext> ctx, asio::any_io_executor exec);

    // The session the carrier belongs to, created when new (`created` says which); the carrier
    // has joined it. Null when a new session would pass the token's session budget, or the
    // session has all the carriers it may have; `refusal` says which.
    std::shared_ptr<Session> attach(const core::SessionId& session_id, const core::Digest& secret,
                                    std::shared_ptr<Carrier> carrier, bool& created, Refusal& refusal);
    void forget(const std::string& key, const Session* session) override;
    void close_all();
    // Closes the sessions whose token (by carrier secret) `refused` names; how many.
    size_t close_where(const std::function<bool(const core::Digest& secret)>& refused);
    size_t size() const;

private:
    const std::shared_ptr<const RelayContext> ctx_;
    asio::any_io_executor exec_;
    mutable std::mutex m_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    // Per token (keyed by its carrier secret): live sessions, and the allowances their
    // streams' buffers and target connections share.
    struct TokenUse {
        size_t sessions = 0;
        std::shared_ptr<Allowance> memory;
        std::shared_ptr<Allowance> descriptors;
    };
    std::map<std::string, TokenUse> tokens_;
    // Under m_.
    void forget_token(std::map<std::string, TokenUse>::iterator it);
};

}  // namespace corvane::relay
