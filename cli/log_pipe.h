// Routes this process's standard error through a pipe so that every line the engine logs
// passes through the CLI (for timestamps and for watching the carriers), then restores it.
#pragma once
#include <functional>
#include <string_view>
#include <thread>

#include "core/result.h"

class LogPipe {
public:
    using LineHandler = std::function<void(std::string_view line)>;

    LogPipe() = default;
    ~LogPipe();
    LogPipe(const LogPipe&) = delete;
    LogPipe& operator=(const LogPipe&) = delete;

    // After this, writes to descriptor 2 go into the pipe (kept there until read_lines).
    corvane::Result<corvane::Unit> route();
    // Hands each line to `handler` on a reader thread. Only after a successful route().
    void read_lines(LineHandler handler);
    // The standard error from before start(): where the lines finally go. Stays open until
    // this object is destroyed.
    int original_stderr() const { return saved_fd_; }
    // Puts standard error back, delivers what is left and joins the reader. Idempotent.
    void stop();

private:
    void read_loop();

    LineHandler handler_;
    int saved_fd_ = 2;
    int read_fd_ = -1;
    std::thread reader_;
};
