/*
 * Handles UTF-8 by hand in two ways. utf8_lossy copies valid sequences and replaces broken ones,
 * while splitting and trimming decode one character at a time to find white space and cut the
 * original bytes. Both rest on valid_sequence, and every step moves forward by at least one byte,
 * so the loops end on any input.
 */
#include "core/utf8.h"

namespace corvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at p (1..4), or 0 when it is not one.
size_t valid_sequence(const uint8_t* p, size_t avail) {
    // Reads a byte unconditionally, so avail must be at least 1; the callers' loop conditions
    // ensure it.
    uint8_t b = p[0];
    if (b < 0x80) return 1;
    size_t len;
    // Some lead bytes narrow the range of the second byte. After E0 or F0 a low second byte would
    // be an overlong form, so E0 80 80 is refused; after F4 a high one would pass U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (avail < 2 || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if (i >= avail || (p[i] & 0xC0) != 0x80) return 0;
    return len;
}

// Length of the maximal prefix of an invalid sequence that is replaced by one U+FFFD.
size_t invalid_run(const uint8_t* p, size_t avail) {
    uint8_t b = p[0];
    size_t len = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 1;
    if (len == 1) return 1;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    // The lead byte always counts. E2 82 41 gives a run of 2, so one replacement is followed by
    // "A"; in ED A0 80 the second byte is out of range, so each of the three bytes gets its own
    // replacement.
    size_t i = 1;
    if (i < avail && p[i] >= lo && p[i] <= hi) {
        ++i;
        while (i < len && i < avail && (p[i] & 0xC0) == 0x80) ++i;
    }
    return i;
}

char32_t decode_at(std::string_view s, size_t& i) {
    auto p = reinterpret_cast<const uint8_t*>(s.data());
    size_t len = valid_sequence(p + i, s.size() - i);
    if (len == 0) {
        // A broken byte is stepped over singly and reads as U+FFFD, which is not white space, so
        // it stays inside a piece.
        ++i;
        return U'\uFFFD';
    }
    // The mask strips the length bits of the lead byte, then each further byte adds six bits: E2
    // 82 AC goes 0x2, 0x82, 0x20AC.
    char32_t c = len == 1 ? p[i] : len == 2 ? (p[i] & 0x1F) : len == 3 ? (p[i] & 0x0F) : (p[i] & 0x07);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    i += len;
    return c;
}

}  // namespace

std::string utf8_lossy(ByteView bytes) {
    std::string out;
    // Only a starting size: one bad byte can grow into a three-byte replacement.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t len = valid_sequence(bytes.data() + i, bytes.size() - i);
        if (len) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
            i += len;
        } else {
            out.append(kReplacement);
            i += invalid_run(bytes.data() + i, bytes.size() - i);
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string> parts;
    // npos means that no piece is open, so a run of spaces adds nothing.
    size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        size_t at = i;
        char32_t c = decode_at(text, i);
        if (is_unicode_space(c)) {
            if (start != std::string_view::npos) parts.emplace_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // Text that ends without white space still has its last piece open.
    if (start != std::string_view::npos) parts.emplace_back(text.substr(start));
    return parts;
}

std::string trim_unicode(std::string_view text) {
    // first stays at text.size() until a non-space is seen. For " a b " it becomes 1 and last_end
    // 4, which keeps the inner space and returns "a b".
    size_t i = 0, first = text.size(), last_end = 0;
    while (i < text.size()) {
        size_t at = i;
        char32_t c = decode_at(text, i);
        if (!is_unicode_space(c)) {
            if (first == text.size()) first = at;
            last_end = i;
        }
    }
    if (first == text.size()) return {};
    return std::string(text.substr(first, last_end - first));
}

}  // namespace corvane
