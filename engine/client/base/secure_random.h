// Bytes from the operating system's secure random source.
#pragma once
#include <cstddef>
#include <cstdint>

namespace corvane::client {

// Fills buf; aborts the process if the source fails (no key may come from anything weaker).
void secure_random(uint8_t* buf, size_t len);

}  // namespace corvane::client
