// A small fleet on loopback: the service with its store, corvane-admin, and two relays that
// report in. Revocations reach every relay and end live sessions; relays keep admitting and
// keep refusing what was revoked while the service is down; the live list follows heartbeats.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "core/protocol/token_credentials.h"
#include "relay/fleet/heartbeat.h"
#include "relay/fleet/revocation_feed.h"
#include "relay/token_feed.h"
#include "relay/relay_test_support.h"
#include "postgres_cluster.h"
#include "quic/test_certs.h"
#include "service/service_process.h"
#include "support/origin_server.h"

namespace corvane::fleet_testing {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::ServiceProcess;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Polls `done` every 20 ms until it holds or `limit` passes; how long it took.
template <class F>
std::optional<std::chrono::milliseconds> wait_until(F done, std::chrono::milliseconds limit) {
    // The limit is checked only between polls, so `done` is never called with a limit of zero, and
    // one slow call can run past the limit. The time returned is read after `done` says yes, so it
    // includes that last call. A steady clock keeps the measure right if the wall clock is set
    // meanwhile.
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
        if (done()) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Only tells that something listens on the port: the connection is closed at once and no hello is
// said, so a true answer says nothing about keys, heartbeats or the revocation list.
bool connectable(uint16_t port) {
    try {
        ::close(relay::testing::connect_local(port));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A carrier that has said its hello; admitted when the relay speaks to it.
struct Carrier {
    int fd = -1;
    bool admitted = false;
    Carrier(uint16_t port, const std::string& token) {
        // The order is the protocol's: the relay speaks first with its key share, the hello is
        // sealed against that share, and only then is an answer awaited. If the share does not
        // come within 5 s the constructor returns early with `admitted` still false, and the
        // destructor closes the socket as usual.
        fd = relay::testing::connect_local(port);
        core::KeyShare share;
        if (!relay::testing::read_exact(fd, share.data(), share.size(), 5s)) return;
        const Bytes hello = relay::testing::sealed_opening(token, relay::testing::random_session_id(), share).hello;
        relay::testing::write_all(fd, hello.data(), hello.size());
        // The header's content is not looked at; a full header's worth of bytes is proof enough of
        // admission. A relay that stays silent costs the caller the full 5 s here.
        uint8_t h[core::kSealedHeaderLen];
        admitted = relay::testing::read_exact(fd, h, sizeof h, 5s);
    }
    // The carrier owns its descriptor, and a copy would close it a second time. Tests therefore
    // hold carriers by unique_ptr, as locals or as temporaries, and a session lasts just as long
    // as its object.
    ~Carrier() { ::close(fd); }
    bool closed_within(std::chrono::milliseconds limit) { return relay::testing::wait_closed(fd, limit); }
};

// Every case runs on each store: an SQLite file, and a private PostgreSQL cluster.
class Fleet : public ::testing::TestWithParam<std::string> {
protected:
    // The order matters: the store must exist before corvane-admin writes to it, the keys must be
    // made before the service and the relays that are pointed at them, and the service address is
    // needed by the relays. A failed ASSERT leaves SetUp early, and gtest then skips the test
    // body.
    void SetUp() override {
        dir_ = corvane::testing::make_temp_dir();
        std::string store = dir_ + "/fleet.db";
        if (GetParam() == "postgres") {
            pg_ = std::make_unique<PostgresCluster>();
            ASSERT_TRUE(pg_->ok()) << pg_->error();
            store = pg_->url();
        }
        // The port is chosen here and not left to the service, because the tests must know it to
        // read the service's metrics.
        service_metrics_port_ = corvane::testing::free_tcp_port();
        svc_ = std::make_unique<ServiceProcess>(
            json{{"fleet", {{"store", store}, {"fleet_keys", dir_ + "/fleet.keys"}, {"feed_key", dir_ + "/feed.key"}}},
                 {"metrics_listen", "127.0.0.1:" + std::to_string(service_metrics_port_)}});
        config_ = svc_->path("service.json");
        // Works before the service has started, since corvane-admin needs just the configuration
        // file.
        ASSERT_EQ(admin({"feed-key", "init"}).exit_code, 0);
        ASSERT_EQ(admin({"fleet-key", "rotate"}).exit_code, 0);
        ASSERT_TRUE(svc_->start());
        for (int i = 0; i < 2; ++i) add_relay(i);
    }

    // Runs corvane-admin on the service's own configuration, so both use the same store and key
    // files. The caller judges the exit code, as some checks need it inside EXPECT and others
    // inside ASSERT.
    corvane::testing::RunResult admin(std::vector<std::string> args) {
        std::vector<std::string> argv{corvane::testing::bin_dir() + "/corvane-admin", "--config", config_};
        argv.insert(argv.end(), args.begin(), args.end());
        return corvane::testing::run_capture(argv, std::chrono::seconds(30));
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
    // mint the test goes on with whatever was printed. The token is the first line of the output,
    // or all of it if there is no newline.
    std::string mint(const std::string& account) {
        auto r = admin({"token", "mint", "--account", account});
        EXPECT_EQ(r.exit_code, 0);
        return r.out.substr(0, r.out.find('\n'));
    }

    // `service`: how the relay reaches the service (default: --service and the plain address).
    void add_relay(int i, std::vector<std::string> service = {}) {
        if (service.empty()) service = {"--service", svc_->base()};
        // `i` must equal the number of relays added so far, because the arguments, port and
        // process are appended here but looked up by `i` in start_relay(). SetUp adds 0 and 1, so
        // a test that adds its own goes on with 2.
        service_args_.push_back(std::move(service));
        const std::string key = dir_ + "/relay" + std::to_string(i) + ".key";
        ASSERT_EQ(admin({"relay", "keygen", "--out", key}).exit_code, 0);
        ports_.push_back(corvane::testing::free_tcp_port());
        const std::string host = "127.0.0.1:" + std::to_string(ports_.back());
        // Registered before it starts, so that its public key is already in the store when the
        // first heartbeat comes. The id, region and host are built the same way as the arguments
        // in start_relay().
        ASSERT_EQ(admin({"relay", "add", "--id", "r" + std::to_string(i), "--region", "Region" + std::to_string(i),
                         "--host", host, "--public-key", key + ".pub"})
                      .exit_code,
                  0);
        // Makes the empty slot that start_relay() fills; without it the index would be past the
        // end.
        relays_.push_back(nullptr);
        start_relay(i);
    }

    void start_relay(int i) {
        const std::string n = std::to_string(i);
        // The old process object goes before the new one is made, because both use the same port,
        // key, log and feed copy file. For a relay's first start the slot is null and this does
        // nothing.
        relays_[i].reset();
        // Everything that identifies the relay is derived from `i`, so a second call brings back
        // the same relay with the same files. The feed copy file is what carries its revocations
        // over a restart.
        std::vector<std::string> argv{corvane::testing::bin_dir() + "/corvane-relay", "--listen",
                                      "127.0.0.1:" + std::to_string(ports_[i]), "--fleet-key-file", dir_ + "/fleet.keys",
                                      "--relay-id", "r" + n, "--region", "Region" + n,
                                      "--identity-key-file", dir_ + "/relay" + n + ".key", "--feed-key-file",
                                      dir_ + "/feed.key.pub", "--feed-copy-file", dir_ + "/relay" + n + ".revocations",
                                      "--heartbeat-interval", "1", "--allow-private-targets", "--metrics-listen",
                                      "127.0.0.1:" + std::to_string(metrics_port(i))};
        // Taken from the stored arguments, so a restarted relay reaches the service the same way
        // as before.
        argv.insert(argv.end(), service_args_[i].begin(), service_args_[i].end());
        relays_[i] = std::make_unique<ChildProcess>(argv, dir_ + "/relay" + n + ".log");
        // Waits for the relay to listen, not to report in: a test that needs it in the live list
        // or needs its feed copy has to wait for that separately.
        ASSERT_TRUE(wait_until([&] { return connectable(ports_[i]); }, 20s)) << relays_[i]->log();
    }

    // Ports are drawn on first use and then kept, so a restart and the tests agree on them. Asking
    // for relay 3 when two ports are held draws two more, for 2 and 3.
    uint16_t metrics_port(int i) {
        while (metrics_ports_.size() <= size_t(i)) metrics_ports_.push_back(corvane::testing::free_tcp_port());
        return metrics_ports_[size_t(i)];
    }

    std::vector<std::string> listed() {
        std::vector<std::string> ids;
        // Parsing without exceptions turns an empty or broken answer into a value that is not an
        // object. The list is then empty, so a service that does not answer looks the same as one
        // with no live relays.
        const json body = json::parse(corvane::testing::curl_get(svc_->base() + "/v1/pops").body, nullptr, false);
        // Entries without a `load` are skipped, so this list can be empty while the service still
        // hands out pops.
        if (body.is_object() && body["pops"].is_array())
            for (const auto& p : body["pops"])
                if (p.contains("load")) ids.push_back(p["id"].get<std::string>());
        return ids;
    }
    bool is_listed(const std::string& id) {
        // Each call makes its own request, so two calls joined by && look at two answers, not at
        // one snapshot.
        auto ids = listed();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    std::unique_ptr<PostgresCluster> pg_;  // first made, last gone
    std::string dir_, config_;
    // Members go in reverse order of declaration, so the relays go first, then the service, and
    // the cluster with the store last.
    std::unique_ptr<ServiceProcess> svc_;
    // `ports_`, `relays_` and `service_args_` share one index, the relay's number;
    // `metrics_ports_` uses it too but is filled by metrics_port() on demand.
    std::vector<uint16_t> ports_, metrics_ports_;
    uint16_t service_metrics_port_ = 0;
    std::vector<std::unique_ptr<ChildProcess>> relays_;
    std::vector<std::vector<std::string>> service_args_;
};

TEST_P(Fleet, RevocationsEndSessionsOnEveryRelayAndOutliveTheService) {
    const std::string alice = mint("alice"), bob = mint("bob"), carol = mint("carol");
    // rfind with position 0 can match only at the start, so this is a prefix check. Other tests
    // rely on the prefix being four characters when they cut a piece out of a token.
    ASSERT_EQ(alice.rfind("cv2.", 0), 0u);
    std::vector<std::unique_ptr<Carrier>> revoked, kept;
    for (uint16_t port : ports_) {
        revoked.push_back(std::make_unique<Carrier>(port, alice));
        kept.push_back(std::make_unique<Carrier>(port, bob));
        // Both must be admitted first; otherwise a carrier that was refused from the start would
        // pass below as one ended by the revocation.
        ASSERT_TRUE(revoked.back()->admitted && kept.back()->admitted);
    }
    ASSERT_EQ(admin({"token", "revoke", "--account", "alice"}).exit_code, 0);
    // Taken after the command has returned, so the recorded time leaves out the command itself and
    // runs until the last revoked session has closed.
    const auto t0 = Clock::now();
    for (auto& c : revoked) EXPECT_TRUE(c->closed_within(10s)) << "within the 10 s bound";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    RecordProperty("revocation_ms", int(took.count()));
    // Checked once both relays have acted on the revocation, so bob's open sessions show that only
    // alice's were cut and not every session.
    for (auto& c : kept) EXPECT_FALSE(c->closed_within(100ms));
    // An ended session could also come from a relay that merely drops connections; a fresh hello
    // with the same token shows that the token itself is refused.
    for (uint16_t port : ports_) EXPECT_FALSE(Carrier(port, alice).admitted);

    // The service gone: tokens still admitted; a restarted relay still refuses what it was told.
    svc_->process().signal(SIGKILL);
    ASSERT_EQ(admin({"token", "revoke", "--serial", "99999"}).exit_code, 0) << "the store needs no service";
    // With the service dead, relay 0 can know of alice only from its copy on disk, while relay 1
    // has kept running throughout. The two checks on alice below therefore cover both cases.
    start_relay(0);
    // No relay has seen carol's token before, so it is admitted without the service ever having
    // been asked about it.
    EXPECT_TRUE(Carrier(ports_[0], carol).admitted);
    EXPECT_TRUE(Carrier(ports_[1], bob).admitted);
    EXPECT_FALSE(Carrier(ports_[0], alice).admitted);
    EXPECT_FALSE(Carrier(ports_[1], alice).admitted);
}

TEST_P(Fleet, TheEngineCarriesTrafficWithAMintedToken) {
    const std::string token = mint("erin");
    corvane::testing::OriginServer origin;
    const uint16_t socks = corvane::testing::free_tcp_port();
    // The token goes in through the environment, so it is not on the engine's command line.
    ChildProcess engine({corvane::testing::bin_dir() + "/corvane", "run", "--server", "127.0.0.1:" + std::to_string(ports_[0]),
                         "--carriers", "2", "--socks-port", std::to_string(socks), "--http-port", "0"},
                        dir_ + "/engine.log", {"CORVANE_TOKEN=" + token});
    corvane::testing::RunResult r;
    // The engine is not ready the moment it starts, so the whole request is repeated until curl
    // succeeds. With --fail an HTTP error status also counts as a failure and is tried again.
    ASSERT_TRUE(wait_until(
        [&] {
            r = corvane::testing::run_capture({"curl", "-sS", "--fail", "--max-time", "5", "--socks5-hostname",
                                               "127.0.0.1:" + std::to_string(socks), origin.url("/text/5000")},
                                              std::chrono::seconds(10));
            return r.exit_code == 0;
        },
        20s))
        << engine.log();
    // `r` holds the last run, the one that succeeded, so the size is that of a complete answer
    // carried through the relay.
    EXPECT_EQ(r.out.size(), 5000u);
    // Skips the four characters of the prefix, which may well appear in a log, and looks for the
    // next 20, so that a shortened token is found too.
    EXPECT_EQ(engine.log().find(token.substr(4, 20)), std::string::npos) << "the token is never logged";
}

TEST_P(Fleet, RevocationsMadeDuringHeartbeatsAllReachEveryRelay) {
    constexpr uint32_t kRevocations = 200;
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    // Two writers at once, as two operators (or two service instances) would.
    for (uint32_t w = 0; w < 2; ++w) {
        // `w` is captured by value because the loop changes it while the thread starts; the rest
        // is by reference, which holds because the threads are joined before the test goes on.
        writers.emplace_back([&, w] {
            // The writers share out the serials without overlap: writer 0 revokes 1000, 1002 up to
            // 1198, writer 1 revokes 1001, 1003 up to 1199. Failures are counted in an atomic and
            // checked after the join.
            for (uint32_t i = w; i < kRevocations; i += 2)
                if (admin({"token", "revoke", "--serial", std::to_string(1000 + i)}).exit_code != 0) ++failed;
        });
    }
    for (auto& t : writers) t.join();
    ASSERT_EQ(failed.load(), 0);
    for (size_t i = 0; i < ports_.size(); ++i) {
        const std::string path = dir_ + "/relay" + std::to_string(i) + ".revocations";
        auto all = wait_until(
            [&] {
                // Reads the relay's copy on disk, not the relay itself. A copy that cannot be
                // loaded counts as not there yet and is read again.
                auto copy = fleet::load_copy(path);
                // Both numbers are needed. If two writers had been given the same place in the
                // feed, the cursor would stop short of 200; if a relay had passed over an entry,
                // the cursor would say 200 with only 199 serials.
                return copy && copy->cursor == kRevocations && copy->revoked.serials.size() == kRevocations;
            },
            10s);
        EXPECT_TRUE(all) << "relay " << i << " holds all " << kRevocations;
    }
}

TEST_P(Fleet, LiveListFollowsHeartbeats) {
    auto both = wait_until([&] { return is_listed("r0") && is_listed("r1"); }, 6s);
    ASSERT_TRUE(both) << "new relays are listed within 6 s";
    RecordProperty("listed_ms", int(both->count()));

    // SIGSTOP freezes the relay without a word to the service, so only the missing heartbeats can
    // take it off the list. SIGCONT later resumes the same process, with no new registration.
    relays_[1]->signal(SIGSTOP);
    auto gone = wait_until([&] { return !is_listed("r1"); }, 17s);
    EXPECT_TRUE(gone) << "a silent relay leaves the list within 16 s";
    if (gone) RecordProperty("silent_gone_ms", int(gone->count()));
    relays_[1]->signal(SIGCONT);
    EXPECT_TRUE(wait_until([&] { return is_listed("r1"); }, 6s)) << "and comes back";

    // Unlike the frozen relay, this one can act on its signal. The 2 s limit is far below what
    // silence takes, so passing it means the service learned of the stop in another way than by
    // waiting.
    relays_[0]->signal(SIGTERM);
    auto drained = wait_until([&] { return !is_listed("r0"); }, 2s);
    EXPECT_TRUE(drained) << "a relay stopping leaves the list within 2 s";
    if (drained) RecordProperty("drained_gone_ms", int(drained->count()));
    // is_listed() is also false when the request fails, so finding r1 shows that the service still
    // answers and that r0 alone has left.
    EXPECT_TRUE(is_listed("r1"));
}

TEST_P(Fleet, RelaysServePrometheusMetricsWithoutTokens) {
    const std::string token = mint("dave");
    // Has to stay alive until the metrics are read, because the check below expects one open
    // session.
    Carrier c(ports_[0], token);
    ASSERT_TRUE(c.admitted);
    // The constructor comes back only once no answer has arrived, so the refusal is over before
    // the first reading of the metrics.
    Carrier refused(ports_[0], "cv2.nothing");
    const std::string url = "http://127.0.0.1:" + std::to_string(metrics_port(0)) + "/metrics";
    std::string text;
    // Two things must hold in the same reading: the age of the revocation list is no longer -1,
    // and the session is counted. The second also rules out an empty answer, which would pass the
    // first.
    ASSERT_TRUE(wait_until(
        [&] {
            text = corvane::testing::curl_get(url).body;
            return text.find("corvane_relay_fleet{what=\"revocation_list_age_seconds\"} -1") == std::string::npos &&
                   text.find("corvane_relay_open{what=\"sessions\"} 1") != std::string::npos;
        },
        10s))
        << text;
    EXPECT_NE(text.find("corvane_relay_refusals_total{reason=\"hello\"} 1"), std::string::npos) << text;
    EXPECT_NE(text.find("corvane_relay_fleet{what=\"heartbeat_failures\"} 0"), std::string::npos) << text;
    // Only the presence of the name is checked, since the ratio depends on the machine.
    EXPECT_NE(text.find("corvane_relay_budget_used_ratio{budget=\"descriptors\"}"), std::string::npos) << text;
    EXPECT_EQ(text.find(token.substr(4, 20)), std::string::npos) << "no token in the metrics";
}

TEST_P(Fleet, AStoreStoppedAndRestartedIsPickedUpAgain) {
    // The pointer is set in the PostgreSQL runs alone, so it doubles as the test for which store
    // is in use.
    if (!pg_) GTEST_SKIP() << "an SQLite file does not stop";
    // Waits for a working start, so that what follows is the effect of the store stopping and not
    // of relays that had yet to report.
    ASSERT_TRUE(wait_until([&] { return is_listed("r0"); }, 6s));
    pg_->stop();
    // The operator's static list meanwhile, and relays keep admitting.
    EXPECT_TRUE(wait_until([&] { return is_listed("static") || listed().empty(); }, 5s));
    // Fetched anew because listed() hides entries without a load, and an empty list there could
    // also mean no answer at all.
    const json body = json::parse(corvane::testing::curl_get(svc_->base() + "/v1/pops").body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << "still answering";
    EXPECT_EQ(body["pops"][0]["id"], "fra") << body.dump();
    // Comes back on the same port, so the address in the service's configuration stays valid and
    // nothing else is restarted.
    pg_->start();
    ASSERT_TRUE(pg_->ok()) << pg_->error();
    EXPECT_TRUE(wait_until([&] { return is_listed("r0") && is_listed("r1"); }, 10s)) << "heartbeats land again";
    EXPECT_EQ(admin({"token", "revoke", "--serial", "5"}).exit_code, 0);
}

TEST_P(Fleet, ForgedAndUnregisteredHeartbeatsAreRefused) {
    ASSERT_TRUE(wait_until([&] { return is_listed("r0"); }, 6s));
    // --data-binary sends the body byte for byte, which matters because the signature is made over
    // exactly these bytes.
    const auto post = [&](const std::string& body, const std::string& sig) {
        return corvane::testing::curl_get(svc_->base() + "/v1/fleet/heartbeat",
                                          {"-X", "POST", "-H", "Content-Type: application/json", "-H",
                                           "X-Corvane-Signature: " + sig, "--data-binary", body});
    };
    // A current time, so that the two forged heartbeats are not refused merely for being old.
    const auto now = std::to_string(std::time(nullptr));
    const std::string forged = R"({"relay":"r9","ts":)" + now +
                               R"(,"region":"Evil","host":"127.0.0.9:1","version":"x","draining":false,"load":0,"cursor":0})";
    EXPECT_EQ(post(forged, "AAAA").status, 401);
    const std::string as_r0 = R"({"relay":"r0","ts":)" + now +
                              R"(,"region":"Evil","host":"127.0.0.9:1","version":"x","draining":false,"load":0,"cursor":0})";
    // r0 is registered, unlike r9, so here it is the signature that has to fail.
    EXPECT_EQ(post(as_r0, std::string(86, 'A')).status, 401);
    EXPECT_EQ(post("{", "AAAA").status, 400);
    for (const auto& id : listed()) EXPECT_NE(id, "r9");
    const std::string metrics =
        corvane::testing::curl_get("http://127.0.0.1:" + std::to_string(service_metrics_port_) + "/metrics").body;
    // Three requests were refused but two are counted here: the broken body got 400 and is not an
    // unauthorised heartbeat.
    EXPECT_NE(metrics.find("corvane_service_heartbeats_total{outcome=\"unauthorised\"} 2"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("corvane_service_heartbeats_total{outcome=\"accepted\"} 0"), std::string::npos) << metrics;
    const json body = json::parse(corvane::testing::curl_get(svc_->base() + "/v1/pops").body);
    // The heartbeat that claimed to be r0 must not have moved r0 to its own host either.
    for (const auto& p : body["pops"]) EXPECT_NE(p["host"], "127.0.0.9:1");

    // Signed by r0's own key: a clock more than 30 s off either way, or a time before its last
    // heartbeat (a replay), is refused; a clock ahead within the allowance is taken.
    fleet::IdentitySecretKey r0_key{};
    ASSERT_TRUE(relay::read_hex_file(dir_ + "/relay0.key", r0_key.data(), r0_key.size()));
    // The same string is signed and sent, so the time is the only thing that differs between the
    // calls.
    const auto signed_at = [&](int64_t ts) {
        const std::string hb = R"({"relay":"r0","ts":)" + std::to_string(ts) +
                               R"(,"region":"Region0","host":"127.0.0.1:1","version":"x","draining":false,"load":0,"cursor":0})";
        return post(hb, fleet::sign_body(hb, r0_key)).status;
    };
    const int64_t t = std::time(nullptr);
    EXPECT_EQ(signed_at(t - 60), 401);
    EXPECT_EQ(signed_at(t + 60), 401);
    // Taken, and from now on the newest time known for r0. With t = 1000, 940 and 1060 are more
    // than 30 s off, 1020 is within the allowance, and 1010 would be too but lies before 1020. The
    // real relay's heartbeats are behind 1020 as well for a while, so this belongs at the end of
    // the test.
    EXPECT_EQ(signed_at(t + 20), 200);
    EXPECT_EQ(signed_at(t + 10), 401);  // older than the one just taken
}

// Relays may reach the service over TLS, trusting its certificate through a CA file; one that
// does not trust it never reports in, and counts its failed heartbeats.
TEST_P(Fleet, HeartbeatsOverTlsWithAServiceCaFile) {
    if (GetParam() != "sqlite") GTEST_SKIP() << "the store plays no part; once is enough";
    corvane::test::TestCertDir certs;
    const auto ca = certs.make_ca("fleet-ca");
    const auto other_ca = certs.make_ca("other-ca");
    // The certificate is for the name localhost, so the address given to the relays must use that
    // name and not 127.0.0.1.
    const auto cert = certs.make_server_cert(ca, "localhost");
    // A second instance on the same store, serving https only.
    json config = json::parse(corvane::testing::read_file(config_));
    config["listen"] = "127.0.0.1:0";
    config["tls"] = {{"cert", cert.cert}, {"key", cert.key}};
    // The first instance is already listening on that metrics port, and the second would clash
    // with it.
    config.erase("metrics_listen");
    ServiceProcess tls_service(config);
    ASSERT_TRUE(tls_service.start()) << tls_service.process().log();
    const std::string https = "https://localhost:" + std::to_string(tls_service.port());

    add_relay(2, {"--service", https, "--service-ca-file", ca.cert});
    add_relay(3, {"--service", https, "--service-ca-file", other_ca.cert});
    // is_listed() asks the first instance, while r2 reports to the second: the heartbeat gets
    // there through the store they share.
    EXPECT_TRUE(wait_until([&] { return is_listed("r2"); }, 10s)) << relays_[2]->log();
    const std::string metrics = "http://127.0.0.1:" + std::to_string(metrics_port(3)) + "/metrics";
    // Waits until r3 has failed at least one heartbeat, so that its absence from the list below is
    // not just a matter of asking too early.
    EXPECT_TRUE(wait_until(
        [&] {
            return corvane::testing::curl_get(metrics).body.find("corvane_relay_fleet{what=\"heartbeat_failures\"} 0") ==
                   std::string::npos;
        },
        10s));
    EXPECT_FALSE(is_listed("r3"));

    // The CA file goes only with https, and must hold a certificate.
    const auto refused = [&](std::vector<std::string> args) {
        // Needs the identity key made by add_relay(2) above. Apart from the arguments under test
        // the command is complete, so that those are what it is refused for.
        std::vector<std::string> argv{corvane::testing::bin_dir() + "/corvane-relay", "--listen", "127.0.0.1:0",
                                      "--fleet-key-file", dir_ + "/fleet.keys", "--relay-id", "r9", "--region", "R",
                                      "--identity-key-file", dir_ + "/relay2.key", "--feed-key-file",
                                      dir_ + "/feed.key.pub"};
        argv.insert(argv.end(), args.begin(), args.end());
        // A relay that took the arguments would keep running until the 20 s limit, which must not
        // pass for a refusal.
        return corvane::testing::run_capture(argv, std::chrono::seconds(20)).exit_code > 0;  // not killed
    };
    EXPECT_TRUE(refused({"--service", svc_->base(), "--service-ca-file", ca.cert}));
    // The key file exists and can be read but holds no certificate, so this is not the case of a
    // missing file.
    EXPECT_TRUE(refused({"--service", https, "--service-ca-file", dir_ + "/fleet.keys"}));
    EXPECT_TRUE(refused({"--service", "https://bad host:1"}));
}

// The values are compared in GetParam() and also become the test names' suffix, so they may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, Fleet, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corvane::fleet_testing
