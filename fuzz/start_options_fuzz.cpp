// The engine's start settings as JSON text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/lib/start_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)corvane::client::parse_start_options(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
