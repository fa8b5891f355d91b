/*
 * Keeps log lines, status lines and JSON from mixing by writing them under one mutex. On a
 * terminal shown_ holds the status line on display: log() clears it, writes its own line and draws
 * it again, and finish() ends it with a newline. When output is not a terminal, status() compares
 * change_key with last_key_ and prints only on a difference.
 */
#include "console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

constexpr const char* kClearLine = "\r\x1b[K";

void write_all(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        // A short write moves off on by n and the loop sends the rest; an error drops what is left
        // without telling the caller.
        if (n <= 0) return;
        off += size_t(n);
    }
}

bool same_terminal(int a, int b) {
    struct stat sa {}, sb {};
    // st_rdev is the terminal's device number, so descriptors opened separately on one terminal
    // match and those of two terminals do not.
    return ::isatty(a) && ::isatty(b) && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// A line wider than the terminal would wrap, and the carriage return would then rewrite only
// its last row: cut it to the width instead.
std::string fit_terminal(const std::string& line) {
    winsize ws{};
    // With 80 columns, a line of 80 bytes or more is cut to 79, which keeps the last column free.
    // The length is counted in bytes.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 2 || line.size() < ws.ws_col) return line;
    return line.substr(0, ws.ws_col - 1);
}

}  // namespace

std::string log_timestamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    // strftime() has no field for milliseconds, so they are taken from the same `now` as the
    // seconds and appended.
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03d ", int(ms));
    return buf;
}

Console::Console(int err_fd)
    : err_fd_(err_fd), out_is_tty_(::isatty(STDOUT_FILENO)), shared_terminal_(same_terminal(STDOUT_FILENO, err_fd)) {}

void Console::write_err(const std::string& text) { write_all(err_fd_, text); }
void Console::write_out(const std::string& text) { write_all(STDOUT_FILENO, text); }

void Console::log(std::string_view line) {
    std::lock_guard lock(mu_);
    bool redraw = shared_terminal_ && !shown_.empty();
    if (redraw) write_out(kClearLine);
    write_err(log_timestamp() + std::string(line) + "\n");
    if (redraw) write_out(shown_);
}

void Console::status(const StatusView& view) {
    std::lock_guard lock(mu_);
    if (out_is_tty_) {
        shown_ = fit_terminal(view.line);
        write_out(kClearLine + shown_);
        return;
    }
    if (view.change_key == last_key_) return;
    last_key_ = view.change_key;
    write_out(view.line + "\n");
}

void Console::json(const std::string& text) {
    std::lock_guard lock(mu_);
    write_out(text + "\n");
}

void Console::finish() {
    std::lock_guard lock(mu_);
    // shown_ is filled only when output is a terminal, so piped output gets no extra blank line.
    if (!shown_.empty()) write_out("\n");
    shown_.clear();
}
