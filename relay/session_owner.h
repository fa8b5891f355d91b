// Who keeps a session findable by its key: told when the session ends. The registry
// implements it, so that a session never depends on the registry's header.
#pragma once
#include <string>

namespace corvane::relay {

class Session;

class SessionOwner {
public:
    virtual ~SessionOwner() = default;
    virtual void forget(const std::string& key, const Session* session) = 0;
};

}  // namespace corvane::relay
