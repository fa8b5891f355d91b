/*
 * Helpers that turn caller-supplied settings into values the tiers can use.
 */
#include "client/lib/client_config.h"

#include "client/corvane.h"

#include "core/utf8.h"

namespace corvane::client {

std::vector<std::string> split_relay_list(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Runs once more when start equals the size, as after a trailing comma; that piece is empty
    // and dropped. "a:1, ,b:2," gives "a:1" and "b:2".
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string piece = trim_unicode(std::string_view(text).substr(start, comma - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        start = comma + 1;
    }
    return out;
}

// Takes 64 bits so the limit is applied before narrowing: 4294967297 gives 32, where a cast first
// would have given 1.
uint32_t clamp_carriers(uint64_t requested) {
    if (requested < CORVANE_MIN_CARRIERS) return CORVANE_MIN_CARRIERS;
    return requested > CORVANE_MAX_CARRIERS ? CORVANE_MAX_CARRIERS : uint32_t(requested);
}

}  // namespace corvane::client
