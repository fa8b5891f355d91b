// Hex text to bytes and back, for test vectors; spaces and newlines in the text are skipped.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace corvane::testing {

// Whitespace is skipped only between pairs, so the two digits of a byte must be adjacent; a single
// last digit is ignored.
inline Bytes hex(std::string_view s) {
    Bytes out;
    // Setting bit 0x20 folds upper case to lower, so 'F' and 'f' both give 15, and "3F" becomes 3
    // << 4 | 15 = 63.
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ' || s[i] == '\n') {
            ++i;
            continue;
        }
        out.push_back(uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
        i += 2;
    }
    return out;
}

template <size_t N>
std::array<uint8_t, N> hex_array(std::string_view s) {
    const Bytes b = hex(s);
    std::array<uint8_t, N> a{};
    // Shorter input leaves zeros at the end, and longer input is cut to N bytes.
    std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
    return a;
}

inline std::string to_hex(ByteView b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t x : b) {
        out.push_back(digits[x >> 4]);
        out.push_back(digits[x & 15]);
    }
    return out;
}

}  // namespace corvane::testing
