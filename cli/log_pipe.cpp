/*
 * Puts a pipe in place of descriptor 2 and cuts what arrives into lines on a reader thread.
 * route() sets up the pipe, read_lines() starts the thread, and stop() restores the saved
 * descriptor, which ends the input, and then joins. The handler runs on the reader thread and gets
 * lines without their newline.
 */
#include "log_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {
// A line longer than this is handed on in pieces rather than held without bound.
constexpr size_t kMaxLineBytes = 64 * 1024;
}  // namespace

LogPipe::~LogPipe() {
    stop();
    // saved_fd_ is still 2 if route() did not succeed, and the process's own standard error must
    // stay open then.
    if (saved_fd_ != STDERR_FILENO) ::close(saved_fd_);
}

corvane::Result<corvane::Unit> LogPipe::route() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return corvane::make_error(corvane::ErrorCategory::Io, std::string("cannot create log pipe: ") + std::strerror(errno));
    // The 3 asks for the lowest free descriptor from 3 up, so the copy cannot land on a standard
    // descriptor that happens to be closed.
    int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        if (saved >= 0) ::close(saved);
        return corvane::make_error(corvane::ErrorCategory::Io, std::string("cannot route standard error: ") + std::strerror(err));
    }
    ::close(fds[1]);
    saved_fd_ = saved;
    read_fd_ = fds[0];
    return corvane::Unit{};
}

void LogPipe::read_lines(LineHandler handler) {
    handler_ = std::move(handler);
    reader_ = std::thread([this] { read_loop(); });
}

void LogPipe::stop() {
    // read_fd_ is -1 before route() and after an earlier stop(), which makes repeated calls do
    // nothing.
    if (read_fd_ < 0) return;
    // The pipe's only write end is descriptor 2: replacing it ends the reader's input.
    ::dup2(saved_fd_, STDERR_FILENO);
    if (reader_.joinable()) reader_.join();
    ::close(read_fd_);
    read_fd_ = -1;
}

void LogPipe::read_loop() {
    std::string pending;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        // A read can end in the middle of a line: "ab\ncd" hands on "ab", sets start to 3 and
        // leaves "cd" in pending for the next read to complete.
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            handler_(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
        if (pending.size() > kMaxLineBytes) {
            handler_(pending);
            pending.clear();
        }
    }
    // Text after the last newline is still handed on when the input ends.
    if (!pending.empty()) handler_(pending);
}
