// Text from outside bytes: invalid UTF-8 becomes U+FFFD, never an error.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace corvane {

std::string utf8_lossy(ByteView bytes);
inline std::string utf8_lossy(std::string_view s) { return utf8_lossy(as_bytes(s)); }

// Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Split at runs of Unicode white space, dropping empty pieces. Input must be valid UTF-8.
std::vector<std::string> split_unicode_whitespace(std::string_view text);
// Trim Unicode white space from both ends. Input must be valid UTF-8.
std::string trim_unicode(std::string_view text);

}  // namespace corvane
