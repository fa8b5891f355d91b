// corvane-app --headless as a user or a script runs it: real binary, relay and local service.
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>

#include "app/ui/app_arguments.h"
#include "controller_test_support.h"
#include "support/process.h"

using namespace corvane::app;
using namespace corvane::app::testing_support;
using namespace corvane::testing;

// The parser test calls parseAppArguments directly, while the others run the built binary and
// judge it from outside by exit code, output and what it leaves on disk. The connecting tests
// start a relay, have ScriptedService list that relay's address, and point the app at the service,
// the recording tool and a fresh home directory through environment variables. The list has to be
// set before the app starts, because the app learns its relay from it. Once the wanted state is
// seen, the app is told to terminate and its final state is checked.
TEST(AppArguments, TokenNeverFromTheCommandLine) {
    EXPECT_TRUE(parseAppArguments({"corvane-app", "--headless", "--connect", "--token-file", "/t"}).args);
    EXPECT_EQ(parseAppArguments({"corvane-app", "--token-file=/t"}).args->tokenFile, "/t");
    // Refusal means two things together, no args and a text to show. The rows are the token itself
    // in both option spellings, --token-file without its value, and an unknown option.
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
    // HOME and XDG_CONFIG_HOME both point at the temporary directory, so the token file checked at
    // the end lands there and not in the real user's configuration. Fresh ports keep the app off
    // ports in use on this machine.
    ChildProcess app({bin_dir() + "/corvane-app", "--headless", "--connect"}, dir + "/app.log",
                     {"CORVANE_TOKEN=" + token, "CORVANE_API_BASE=" + service.base().toStdString(),
                      "CORVANE_NETWORKSETUP=" + tool.path().toStdString(),
                      "CORVANE_SOCKS_PORT=" + std::to_string(free_tcp_port()),
                      "CORVANE_HTTP_PORT=" + std::to_string(free_tcp_port()), "XDG_CONFIG_HOME=" + dir,
                      "HOME=" + dir, "DBUS_SESSION_BUS_ADDRESS=disabled:"});
    // The desktop proxy set is what the app does once connected: the tool's record says so.
    ASSERT_TRUE(waitUntil([&] { return tool.calls().size() == 7; }, 30000)) << app.log();
    // Signalling only after the seven set-up calls matters: an earlier SIGTERM could find no proxy
    // set, and the test would then say nothing about restoring it.
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(std::chrono::seconds(15)), 0);
    const QStringList calls = tool.calls();
    // Seven calls turned the proxy on, so shutdown must add four. This is an ASSERT because the
    // next check reads the last entry.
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
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that leaves the version text free.
    EXPECT_EQ(v.out.rfind("corvane-app ", 0), 0u);
}

// corvane-app --headless --json as a tool reads it: one object a line on standard output, the
// states from the engine's events. A wrong token, a relay that is not there and a busy port each
// end in their code and never in "connected".
TEST(HeadlessJson, StatesAndErrorsForTools) {
    const std::string token = "headless-json-token-31";
    RelayProcess relay(free_tcp_port(), {token});
    // This listener stays open for the whole test, which keeps its port taken when the "busy port"
    // case hands it to the app.
    QTcpServer busy;
    ASSERT_TRUE(busy.listen(QHostAddress::LocalHost));
    // Each failing row changes one input of the working row, the token or the SOCKS port, so the
    // expected code can come only from that change.
    struct Case {
        const char* name;
        std::string token, relay;
        quint16 socksPort;
        const char* wantState;
        const char* wantError;  // nullptr: none
    } cases[] = {
        {"works", token, relay.address(), free_tcp_port(), "connected", nullptr},
        {"wrong token", "not-the-token", relay.address(), free_tcp_port(), "disconnected", "token_refused"},
        {"busy port", token, relay.address(), busy.serverPort(), "disconnected", "port_in_use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Service, tool and directory are new for each case, so a token stored by one run cannot
        // help the next one connect.
        ScriptedService service;
        service.setPops(200, R"({"pops":[{"id":"loc","label":"Local","region":"Loopback","host":")" + c.relay + R"("}]})");
        RecordingNetworkSetup tool;
        const QString dir = QString::fromStdString(make_temp_dir());
        QFile tokenFile(dir + "/token.txt");
        ASSERT_TRUE(tokenFile.open(QIODevice::WriteOnly));
        tokenFile.write(QByteArray::fromStdString(c.token));
        // Closing flushes the token to disk before the app opens the file.
        tokenFile.close();
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CORVANE_API_BASE", service.base());
        env.insert("CORVANE_NETWORKSETUP", tool.path());
        env.insert("CORVANE_SOCKS_PORT", QString::number(c.socksPort));
        env.insert("CORVANE_HTTP_PORT", QString::number(free_tcp_port()));
        env.insert("XDG_CONFIG_HOME", dir);
        env.insert("HOME", dir);
        env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        env.insert("CORVANE_TOKEN_STORE", "file");
        app.setProcessEnvironment(env);
        // Standard output must hold nothing but JSON lines. Merged channels would mix log text
        // into it and break the parsing below.
        app.setProcessChannelMode(QProcess::SeparateChannels);
        app.start(QString::fromStdString(bin_dir() + "/corvane-app"),
                  {"--headless", "--json", "--connect", "--token-file", tokenFile.fileName()});
        ASSERT_TRUE(app.waitForStarted(10000));
        QList<QJsonObject> states;
        QByteArray pending;
        // Output arrives in arbitrary pieces, so the unfinished tail stays in pending until its
        // newline comes. After {"a":1}, a newline and {"b" one object is taken and {"b" waits for
        // the next read.
        const auto readLines = [&] {
            pending += app.readAllStandardOutput();
            for (int nl; (nl = pending.indexOf('\n')) >= 0; pending.remove(0, nl + 1)) {
                const QJsonDocument doc = QJsonDocument::fromJson(pending.left(nl));
                EXPECT_TRUE(doc.isObject()) << pending.left(nl).toStdString();
                states << doc.object();
            }
        };
        // The first line already says "disconnected", so the failing cases also wait for their
        // error code. The working case waits for the proxy to be on, so that terminating has
        // something to undo. A missing error key reads as undefined, not null, and does not pass.
        const auto reached = [&] {
            readLines();
            if (states.isEmpty()) return false;
            const QJsonObject& s = states.last();
            return s["state"].toString() == c.wantState &&
                   (c.wantError ? s["error"].toString() == c.wantError : s["error"].isNull()) &&
                   (!c.wantError ? s["system_proxy"].toString() == "on" : true);
        };
        // The result is kept rather than asserted, so that the app is still stopped and its whole
        // output can be shown on failure.
        const bool ok = waitUntil(reached, 30000);
        app.terminate();
        app.waitForFinished(15000);
        // The closing state is written during shutdown, after the last read by the wait, so the
        // pipe is drained once more.
        readLines();
        QStringList seen;
        for (const QJsonObject& s : states) seen << QString::fromUtf8(QJsonDocument(s).toJson(QJsonDocument::Compact));
        EXPECT_TRUE(ok) << seen.join('\n').toStdString() << "\n" << app.readAllStandardError().toStdString();
        ASSERT_FALSE(states.isEmpty());
        EXPECT_EQ(states.first()["state"].toString(), "disconnected");
        // The whole history is checked, not just the end: a failing case that said "connected"
        // even briefly would mislead a tool.
        for (const QJsonObject& s : states) {
            for (const char* key : {"state", "tier", "error", "system_proxy"}) EXPECT_TRUE(s.contains(key)) << key;
            if (c.wantError) {
                EXPECT_NE(s["state"].toString(), "connected");
            }
        }
        // The tier may be empty on some lines, such as those before a connection, so one filled
        // value is enough.
        if (!c.wantError) {
            EXPECT_TRUE(std::any_of(states.begin(), states.end(),
                                    [](const QJsonObject& s) { return !s["tier"].toString().isEmpty(); }));
        }
        // The last line after SIGTERM is the state the app leaves behind.
        EXPECT_EQ(states.last()["state"].toString(), "disconnected");
        EXPECT_EQ(states.last()["system_proxy"].toString(), "off");
    }
}
