#include "relay/log.h"

#include <cstdio>
#include <mutex>

namespace corvane::relay {

LogSink stderr_log_sink() {
    return [](const std::string& line) {
        static std::mutex m;
        std::lock_guard lock(m);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

void Logger::line(std::string_view text) const {
    if (!sink_) return;
    std::string out;
    out.reserve(kLogTag.size() + text.size());
    out.append(kLogTag);
    out.append(text);
    sink_(out);
}

}  // namespace corvane::relay
