// Which address a request came from, given the TCP peer and any X-Forwarded-For values.
#pragma once
#include <string>
#include <vector>

#include "service/ip_address.h"

namespace corvane::service {

// Forwarded addresses count only when the peer is a trusted proxy. Then the list (all header
// values in order, comma-separated) is read from the right, past every trusted hop, and the first
// untrusted address is the client. An entry that is not an address stops the walk at the last hop
// that was checked. When every hop is trusted the leftmost one is taken.
IpAddress choose_client_address(const IpAddress& peer, const std::vector<std::string>& forwarded_for,
                                const NetworkSet& trusted_proxies);

}  // namespace corvane::service
