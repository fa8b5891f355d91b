// Child processes for end-to-end tests: the relay binary, curl, the CLI.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace corvane::testing {

std::string bin_dir();             // where corvane-relay and corvane were built
std::string make_temp_dir();       // fresh directory under /tmp
uint16_t free_tcp_port();          // a port that was free a moment ago
void write_file(const std::string& path, const std::string& content, int mode = 0600);
std::string read_file(const std::string& path);

struct RunResult {
    int exit_code = -1;  // -1: did not exit normally
    std::string out;
};
// Runs argv to completion (killed after `limit`), capturing standard output.
RunResult run_capture(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60));

class ChildProcess {
public:
    // Standard error (and output) go to log_path.
    ChildProcess(const std::vector<std::string>& argv, const std::string& log_path,
                 const std::vector<std::string>& extra_env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void signal(int sig);
    int wait(std::chrono::milliseconds limit);  // exit code, or -1
    bool running();
    pid_t pid() const { return pid_; }
    std::string log() const;
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit, size_t min_count = 1) const;

private:
    pid_t pid_ = -1;
    std::string log_path_;
    bool reaped_ = false;
    int exit_code_ = -1;  // once reaped
};

size_t count_occurrences(const std::string& hay, const std::string& needle);

// Polls `condition` every few milliseconds until it holds (true) or `limit` has passed (false).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The relay binary on 127.0.0.1:port with a fresh token file holding `tokens`.
// One value of a Prometheus text page at `url`, e.g. key `corvane_relay_refusals_total{reason="hello"}`;
// 0 when absent or unreachable.
double prometheus_value(const std::string& url, const std::string& key);

class RelayProcess {
public:
    RelayProcess(uint16_t port, const std::vector<std::string>& tokens, bool log_streams = false,
                 std::vector<std::string> extra_args = {});
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    ChildProcess& process() { return *proc_; }
    void kill();
    void restart();

private:
    void launch();
    uint16_t port_;
    std::string dir_;
    bool log_streams_;
    std::vector<std::string> extra_args_;
    int generation_ = 0;
    std::unique_ptr<ChildProcess> proc_;
};

}  // namespace corvane::testing
