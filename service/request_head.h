// Framing checks on a request head, before the HTTP library reads it. Anything two parsers
// could read two ways (a proxy in front and us behind) is refused, so that the body of one
// request can never be taken for the next.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace corvane::service {

// Where the head ends: the offset just past the blank line, or nullopt while it is incomplete.
std::optional<size_t> request_head_end(std::string_view bytes);

struct HeadFraming {
    size_t content_length = 0;  // 0 when the header is absent
};

// `head` is everything up to and including the blank line. Refused: a NUL or a bare CR; a
// header line without a colon, with space before the colon or folded onto the next line;
// Transfer-Encoding; more than one Content-Length, or one that is not plain digits.
Result<HeadFraming> check_request_head(std::string_view head);

}  // namespace corvane::service
