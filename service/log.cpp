/*
 * Builds the whole tagged line before taking the lock, so lines from several threads do not mix.
 */
#include "service/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace corvane::service {

void log_line(std::string_view text) {
    static std::mutex m;
    std::string line(kLogTag);
    line.append(text);
    line.push_back('\n');
    std::lock_guard lock(m);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace corvane::service
