// corvane-service started from its built binary with a configuration written for one test.
#pragma once
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace corvane::testing {

// Two relays at addresses from a documentation range, which serve as the default pops file of a
// ServiceProcess.
inline const char* kTwoPops = R"({"pops":[
  {"id":"fra","label":"Europe","region":"Frankfurt","host":"198.51.100.10:8443"},
  {"id":"sfo","label":"US West","region":"San Francisco","host":"198.51.100.20:8443"}]})";

// Owns a temporary directory holding the configuration, the pops file and the log. start() has to
// succeed before port() or base() mean anything, and process() dereferences a pointer that stays
// null until start() creates the child.
class ServiceProcess {
public:
    // `config` gets "pops_file" and "listen" filled in unless it has them.
    explicit ServiceProcess(nlohmann::json config, const std::string& pops = kTwoPops)
        : dir_(make_temp_dir()) {
        write_file(path("pops.json"), pops);
        if (!config.contains("pops_file")) config["pops_file"] = "pops.json";
        // Port 0 lets the system choose a free port, so start() has to learn the real one from the
        // log.
        if (!config.contains("listen")) config["listen"] = "127.0.0.1:0";
        write_file(path("service.json"), config.dump());
    }
    ~ServiceProcess() {
        // The child is killed and reaped before the directory with its log is removed.
        proc_.reset();
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Starts the binary; true once it logs its port.
    bool start(const std::vector<std::string>& extra_args = {}) {
        std::vector<std::string> argv{bin_dir() + "/corvane-service", "--config", path("service.json")};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        proc_ = std::make_unique<ChildProcess>(argv, path("service.log"));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waiting in slices of 50 ms lets the loop notice a child that has already exited, instead
        // of using up the full ten seconds.
        while (!proc_->wait_for_log("listening on", std::chrono::milliseconds(50))) {
            if (!proc_->running() || std::chrono::steady_clock::now() > give_up) return false;
        }
        // "listening on 127.0.0.1:PORT (http), N relays"
        const std::string log = proc_->log();
        const size_t from = log.find("listening on ") + 13;
        const std::string endpoint = log.substr(from, log.find(' ', from) - from);
        port_ = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
        return port_ != 0;
    }

    uint16_t port() const { return port_; }
    ChildProcess& process() { return *proc_; }
    std::string base(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    std::string dir_;
    std::unique_ptr<ChildProcess> proc_;
    uint16_t port_ = 0;
};

struct HttpReply {
    int status = 0;
    std::string body;
};

// One GET with curl; extra arguments go before the URL.
inline HttpReply curl_get(const std::string& url, std::vector<std::string> extra = {}) {
    // The -w format puts a newline and the status code after the body, so both arrive in one
    // output.
    std::vector<std::string> argv{"curl", "-s", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto r = run_capture(argv, std::chrono::seconds(20));
    HttpReply out;
    // The last newline is the one from -w, even when the body has its own: "a\nb\n200" gives the
    // body "a\nb" and status 200. Without a newline, the status stays 0.
    const size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return out;
    out.body = r.out.substr(0, nl);
    out.status = std::atoi(r.out.c_str() + nl + 1);
    return out;
}

}  // namespace corvane::testing
