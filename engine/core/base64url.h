// Base64url without padding (RFC 4648 section 5), as tokens are written.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace corvane::core {

std::string base64url_encode(ByteView bytes);
// Nullopt on a character outside the alphabet, padding, or a length no encoding has.
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace corvane::core
