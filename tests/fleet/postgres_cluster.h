// A private PostgreSQL cluster for one test: initdb in a temporary folder, a server on a free
// loopback port, stopped (fast) when the object goes. Run as the postgres user when the test
// runs as root (the server refuses root).
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/process.h"

namespace corvane::fleet_testing {

class PostgresCluster {
public:
    PostgresCluster() {
        const std::string bin = "/usr/lib/postgresql/15/bin";
        if (!std::filesystem::exists(bin + "/initdb")) {
            error_ = "postgresql 15 is not installed (scripts/setup.sh installs it)";
            return;
        }
        dir_ = corvane::testing::make_temp_dir();
        port_ = corvane::testing::free_tcp_port();
        if (::getuid() == 0) {
            as_ = {"runuser", "-u", "postgres", "--"};
            if (corvane::testing::run_capture({"chown", "-R", "postgres", dir_}).exit_code != 0) {
                error_ = "cannot hand " + dir_ + " to the postgres user";
                return;
            }
        }
        auto init = run({bin + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "--auth=trust", "-E", "UTF8"});
        if (init.exit_code != 0) {
            error_ = "initdb failed: " + init.out;
            return;
        }
        start();
    }
    // Starts the server again after stop(), on the same port.
    void start() {
        auto up = run({"/usr/lib/postgresql/15/bin/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t",
                       "60", "-o", "-h 127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_ + " -c fsync=off", "start"});
        running_ = up.exit_code == 0;
        if (!running_) error_ = "the server did not start: " + up.out;
    }
    void stop() {
        run({"/usr/lib/postgresql/15/bin/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"});
        running_ = false;
    }
    ~PostgresCluster() {
        if (running_) stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return running_; }
    const std::string& error() const { return error_; }
    std::string url() const { return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres"; }

private:
    corvane::testing::RunResult run(std::vector<std::string> argv) {
        argv.insert(argv.begin(), as_.begin(), as_.end());
        return corvane::testing::run_capture(argv, std::chrono::seconds(90));
    }
    std::vector<std::string> as_;
    std::string dir_;
    uint16_t port_ = 0;
    bool running_ = false;
    std::string error_;
};

}  // namespace corvane::fleet_testing
