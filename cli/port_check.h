// Whether a loopback TCP port can be listened on, checked before the engine starts so that a
// busy proxy port stops the command instead of leaving it running without that proxy.
#pragma once
#include <cstdint>
#include <string>

#include "core/result.h"

// Binds and listens on 127.0.0.1:port (address reuse on, as the engine's listeners have it) and
// closes again. The error names the port and the reason.
corvane::Result<corvane::Unit> check_port_free(uint16_t port, const std::string& what);
