// corvane-app --headless as a user or a script runs it: real binary, relay and local service.
#include <gtest/gtest.h>
#include <csignal>

#include "app/ui/app_arguments.h"
#include "controller_test_support.h"
#include "support/process.h"

using namespace corvane::app;
using namespace corvane::app::testing_support;
using namespace corvane::testing;

TEST(AppArguments, TokenNeverFromTheCommandLine) {
    EXPECT_TRUE(parseAppArguments({"corvane-app", "--headless", "--connect", "--token-file", "/t"}).args);
    EXPECT_EQ(parseAppArguments({"corvane-app", "--token-file=/t"}).args->tokenFile, "/t");
    for (const QStringList& bad : {QStringList{"a", "--token", "x"}, {"a", "--token=x"}, {"a", "--token-file"}, {"a", "--bogus"}}) {
        const ParsedArguments p = parseAppArguments(bad);
        EXPECT_FALSE(p.args) << bad.join(' ').toStdString();
        EXPECT_FALSE(p.error.isEmpty());
    }
}

TEST(HeadlessApp, ConnectsLogsAndRestoresTheProxyOnSigterm) {
    const std::string token = "headless-token-77";
    RelayProcess relay(free_tcp_port(), {token});
    ScriptedService service;
    service.setPops(200, R"({"pops":[{"id":"loc","label":"Local","region":"Loopback","host":")" + relay.address() + R"("}]})");
    RecordingNetworkSetup tool;
    const std::string dir = make_temp_dir();
    ChildProcess app({bin_dir() + "/corvane-app", "--headless", "--connect"}, dir + "/app.log",
                     {"CORVANE_TOKEN=" + token, "CORVANE_API_BASE=" + service.base().toStdString(),
                      "CORVANE_NETWORKSETUP=" + tool.path().toStdString(),
                      "CORVANE_SOCKS_PORT=" + std::to_string(free_tcp_port()),
                      "CORVANE_HTTP_PORT=" + std::to_string(free_tcp_port()), "XDG_CONFIG_HOME=" + dir,
                      "HOME=" + dir, "DBUS_SESSION_BUS_ADDRESS=disabled:"});
    ASSERT_TRUE(app.wait_for_log("[corvane-app] connected", std::chrono::seconds(20))) << app.log();
    ASSERT_TRUE(app.wait_for_log("system proxy: on", std::chrono::seconds(10))) << app.log();
    EXPECT_TRUE(app.wait_for_log("status: TCP-STRIPED \u00b7 Local (Loopback)", std::chrono::seconds(10))) << app.log();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(std::chrono::seconds(15)), 0);
    const QStringList calls = tool.calls();
    ASSERT_EQ(calls.size(), 11) << calls.join('\n').toStdString();
    EXPECT_EQ(calls.last(), "-setproxybypassdomains|Wi-Fi|*.local|169.254/16|");
    EXPECT_EQ(app.log().find(token), std::string::npos);  // never logged
    // The token was stored where only this user can read it (no credential store here).
    EXPECT_EQ(read_file(dir + "/Corvane/token"), token);
}

TEST(HeadlessApp, UsageErrors) {
    const auto r = run_capture({bin_dir() + "/corvane-app", "--token", "abc"});
    EXPECT_EQ(r.exit_code, 2);
    const auto v = run_capture({bin_dir() + "/corvane-app", "--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out.rfind("corvane-app ", 0), 0u);
}
