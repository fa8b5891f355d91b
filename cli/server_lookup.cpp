/*
 * Looks up the host names of a server list one after another and fails at the first that the
 * resolver reports as nonexistent. IP literals are passed over. getaddrinfo blocks, so the caller
 * waits for the lookups.
 */
#include "server_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <string>

#include "server_address.h"

namespace {

// The host of a well-formed HOST:PORT entry (checked before); empty for bracketed addresses and IPv4 literals.
std::string name_of(std::string_view entry) {
    if (entry.starts_with("[")) return {};
    std::string host(entry.substr(0, entry.rfind(':')));
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return {};
    return host;
}

}  // namespace

corvane::Result<corvane::Unit> check_server_names_exist(std::string_view text) {
    for (std::string_view entry : server_entries(text)) {
        if (std::string host = name_of(entry); !host.empty()) {
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
            if (res) ::freeaddrinfo(res);
            // Any other failure, such as EAI_AGAIN when no name server answers, counts as a pass
            // and the loop goes on.
            if (rc == EAI_NONAME)
                return corvane::make_error(corvane::ErrorCategory::Resolve,
                                           "--server name '" + host + "' does not exist (" + gai_strerror(rc) + ")");
        }
    }
    return corvane::Unit{};
}
