// The HTTP proxy's request reading: head end, plan, and the body framing of what follows.
#include <cstddef>
#include <cstdint>

#include "client/proxy/http_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::client;
    corvane::ByteView all(data, size);
    auto end = find_head_end(all);
    if (!end) return 0;
    if (end->head_len > end->body_start || end->body_start > size) __builtin_trap();
    HttpPlan plan = plan_http_request(all.first(end->head_len), all.subspan(end->body_start));
    if (plan.body) {
        corvane::ByteView rest = all.subspan(end->body_start);
        size_t taken = plan.body->take(rest);
        if (taken > rest.size()) __builtin_trap();
    }
    return 0;
}
