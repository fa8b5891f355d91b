// Making access tokens: a fresh random one, and adding it to a tokens file.
#pragma once
#include <string>

#include "core/result.h"

namespace corvane::relay {

// 32 random bytes from the kernel as base64url without padding (43 characters).
Result<std::string> make_token();

// Appends the token as a line of its own. A new file is created with mode 0600; an existing
// file keeps its mode, and the result says so when others can read it.
struct AppendedToken {
    bool created = false;
    bool readable_by_others = false;
};
Result<AppendedToken> append_token(const std::string& path, const std::string& token);

}  // namespace corvane::relay
