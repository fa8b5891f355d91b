#include "client/base/log.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace corvane::client {
namespace {
std::mutex g_hook_mu;
LogHook g_hook;
}  // namespace

void log_line(std::string_view line) {
    std::string out(line);
    out.push_back('\n');
    // One write per line so lines from several threads never interleave.
    size_t off = 0;
    while (off < out.size()) {
        ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += size_t(n);
    }
    std::lock_guard lock(g_hook_mu);
    if (g_hook) g_hook(line);
}

void set_log_hook(LogHook hook) {
    std::lock_guard lock(g_hook_mu);
    g_hook = std::move(hook);
}

}  // namespace corvane::client
