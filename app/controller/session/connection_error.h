// Why the tunnel is not carrying traffic, as a value the views and the headless output name.
#pragma once
#include <QString>

namespace corvane::app {

enum class ConnectionError {
    none, noToken, tokenRefused, relayUnreachable, relayImpostor, portInUse, proxyNotSet, noRelay, startFailed
};

// The short code headless output prints: "token_refused", ... (none: an empty text).
inline const char* connectionErrorCode(ConnectionError e) {
    switch (e) {
    case ConnectionError::none: return "";
    case ConnectionError::noToken: return "no_token";
    case ConnectionError::tokenRefused: return "token_refused";
    case ConnectionError::relayUnreachable: return "relay_unreachable";
    case ConnectionError::relayImpostor: return "relay_impostor";
    case ConnectionError::portInUse: return "port_in_use";
    case ConnectionError::proxyNotSet: return "proxy_not_set";
    case ConnectionError::noRelay: return "no_relay";
    case ConnectionError::startFailed: return "start_failed";
    }
    return "";
}

}  // namespace corvane::app
