// scripts/fleet.sh: the loopback fleet it starts serves the live list over TLS through HAProxy,
// its export lines work as printed, and --stop ends exactly what it started.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/service_process.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using corvane::testing::run_capture;

std::map<std::string, std::string> exports_of(const std::string& out) {
    std::map<std::string, std::string> vars;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("export ", 0) != 0) continue;
        const size_t eq = line.find('=');
        vars[line.substr(7, eq - 7)] = line.substr(eq + 1);
    }
    return vars;
}

TEST(FleetScript, StartsAFleetOnLoopbackAndStopsExactlyIt) {
    const std::string dir = corvane::testing::make_temp_dir();
    const std::string script = std::string(CORVANE_SCRIPTS_DIR) + "/fleet.sh";
    // Whatever happens below, what the script started is stopped.
    struct StopAtEnd {
        std::string script, dir;
        ~StopAtEnd() { run_capture({script, "--stop", "--dir", dir}, 60s); }
    } stop_at_end{script, dir};
    auto up = run_capture({"env", "CORVANE_BIN_DIR=" + corvane::testing::bin_dir(), script, "--dir", dir}, 120s);
    ASSERT_EQ(up.exit_code, 0) << up.out;
    auto vars = exports_of(up.out);
    for (const char* key : {"CORVANE_API_BASE", "CORVANE_API_CA_FILE", "CORVANE_RELAY_CA_FILE", "CORVANE_ADMIN_CONFIG"})
        EXPECT_TRUE(vars.count(key)) << key << " in " << up.out;

    // Four relays listed, through HAProxy, over TLS checked against the printed CA.
    nlohmann::json pops;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    do {
        auto r = corvane::testing::curl_get(vars["CORVANE_API_BASE"] + "/v1/pops", {"--cacert", vars["CORVANE_API_CA_FILE"]});
        pops = nlohmann::json::parse(r.body, nullptr, false);
        if (pops.is_object() && pops["pops"].size() == 4) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < give_up);
    ASSERT_TRUE(pops.is_object() && pops["pops"].size() == 4) << pops.dump();
    for (const auto& p : pops["pops"]) EXPECT_EQ(p["host"].get<std::string>().rfind("127.0.0.1", 0), 0u) << p.dump();

    // corvane-admin finds the fleet by the printed configuration alone.
    auto minted = run_capture({"env", "CORVANE_ADMIN_CONFIG=" + vars["CORVANE_ADMIN_CONFIG"],
                               corvane::testing::bin_dir() + "/corvane-admin", "token", "mint", "--account", "script"});
    EXPECT_EQ(minted.exit_code, 0);
    EXPECT_EQ(minted.out.rfind("cv2.", 0), 0u);

    std::vector<pid_t> pids;
    {
        std::ifstream in(dir + "/pids");
        std::string name;
        pid_t pid;
        while (in >> name >> pid) pids.push_back(pid);
    }
    EXPECT_EQ(pids.size(), 8u) << "PostgreSQL, two services, HAProxy, four relays";
    auto down = run_capture({script, "--stop", "--dir", dir}, 60s);
    EXPECT_EQ(down.exit_code, 0);
    for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid << " still runs";
}

}  // namespace
