/*
 * Fills a buffer from the kernel's getrandom, looping until the whole length is written, because
 * one call may return fewer bytes or be interrupted.
 */
#include "client/base/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace corvane::client {

void secure_random(uint8_t* buf, size_t len) {
    while (len > 0) {
        ssize_t n = getrandom(buf, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fputs("[corvane-client] fatal: secure random source failed\n", stderr);
            std::abort();
        }
        buf += n;
        len -= size_t(n);
    }
}

}  // namespace corvane::client
