// Owner of what `corvane run` writes while the engine runs: timestamped log lines on standard
// error and the status line on standard output. On a terminal the status line is rewritten in
// place (and moved out of the way of log lines); otherwise a new status line is printed only
// when it changes.
#pragma once
#include <mutex>
#include <string>
#include <string_view>

#include "status_line.h"

class Console {
public:
    // err_fd: where log lines go (the real standard error, saved before the engine's log is
    // routed through the CLI).
    explicit Console(int err_fd);

    void log(std::string_view line);
    void status(const StatusView& view);
    // Raw statistics JSON, one document a line (--json).
    void json(const std::string& text);
    // Ends an in-place status line so that the shell prompt starts on a fresh line.
    void finish();

private:
    void write_err(const std::string& text);
    void write_out(const std::string& text);

    std::mutex mu_;
    int err_fd_;
    bool out_is_tty_;
    bool shared_terminal_;   // log lines and the status line land on the same terminal
    std::string shown_;      // the in-place status line now on screen, empty when none
    std::string last_key_;   // change key of the last status line printed to a pipe
};

// "2026-12-15 12:30:01.123 " in local time.
std::string log_timestamp();
