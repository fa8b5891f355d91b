// Settings read at construction, and where the access token is kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/controller/corvane_engine.h"
#include "app/controller/platform/credential_store.h"
#include "app/controller/platform/settings_store.h"
#include "app/controller/platform/system_proxy.h"
#include "controller_test_support.h"

using namespace corvane::app;

// Each row fills a settings file, reopens it and builds an engine on it. A stored count of 0, -3
// or "abc" gives the 6 used when the key is absent, while 12 is taken as it is. The Wi-Fi flag is
// on when absent and off for both false and the text "false".
TEST(ControllerSettings, ReadAtConstruction) {
    // An invalid QVariant stands for a key that is not in the file: the isValid() checks below
    // then skip the write.
    struct Case { QVariant carriers; QVariant autoWifi; int wantCarriers; bool wantWifi; };
    const Case cases[] = {
        {0, QVariant(), 6, true}, {-3, false, 6, false}, {12, true, 12, true}, {QVariant(), QVariant(), 6, true},
        {"abc", "false", 6, false},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        auto store = std::make_shared<QSettingsStore>(dir.filePath("c.conf"));
        if (c.carriers.isValid()) store->setValue("cr_carriers", c.carriers);
        if (c.autoWifi.isValid()) store->setValue("cr_auto_wifi", c.autoWifi);
        store->setValue("cr_pop_id", "euc1");
        store->setValue("cr_custom_server", "old.example:1");
        ControllerOptions o = testing_support::offlineOptions();
        o.settings = std::make_shared<QSettingsStore>(dir.filePath("c.conf"));  // reopened: values come back as text
        CorvaneEngine engine(o);
        EXPECT_EQ(engine.carrierCount(), c.wantCarriers) << c.carriers.toString().toStdString();
        EXPECT_EQ(engine.autoRouteWiFi(), c.wantWifi);
        EXPECT_EQ(engine.selectedPopId(), "auto");
        EXPECT_EQ(engine.customServer(), "old.example:1");  // still offered; the choice is "auto"
        // Construction also writes to the store: the seeded "euc1" has become "auto" on disk, not
        // only in the engine.
        EXPECT_EQ(o.settings->value("cr_pop_id").toString(), "auto");
        // Holds for the row with 12 too, so before any connection this figure does not follow
        // carrierCount().
        EXPECT_EQ(engine.stats().target_carriers, 6);
    }
}

TEST(ControllerSettings, WritesOnAssignment) {
    QTemporaryDir dir;
    ControllerOptions o = testing_support::offlineOptions();
    o.settings = std::make_shared<QSettingsStore>(dir.filePath("c.conf"));
    auto file = std::make_shared<FileCredentialStore>(dir.filePath("secret/token"));
    o.credentials = file;
    {
        // The engine lives in its own scope and is gone before the file is read again, so the
        // checks below see what reached the disk.
        CorvaneEngine engine(o);
        engine.setCarrierCount(9);
        engine.setAutoRouteWiFi(false);
        engine.setSelectedPopId("use1");
        engine.setCustomServer("relay.example:1");
        engine.setAccessToken("tok-123");
    }
    // These reads come before the second engine is built. Construction puts cr_pop_id back to
    // "auto", as the test above shows, and "use1" would then be lost.
    QSettingsStore reread(dir.filePath("c.conf"));
    EXPECT_EQ(reread.value("cr_carriers").toInt(), 9);
    EXPECT_FALSE(reread.value("cr_auto_wifi").toBool());
    EXPECT_EQ(reread.value("cr_pop_id").toString(), "use1");
    EXPECT_FALSE(reread.value("cr_access_token").isValid());  // never in the plain settings file
    // Built from the same options, so it shares both stores. The settings file has no token, which
    // leaves the credential store as its source.
    CorvaneEngine again(o);
    EXPECT_EQ(again.accessToken(), "tok-123");
    EXPECT_EQ(again.carrierCount(), 9);
}

TEST(CredentialFile, OwnerOnlyAndFallback) {
    QTemporaryDir dir;
    FileCredentialStore file(dir.filePath("cfg/Corvane/token"));
    // Neither the file nor its folders exist yet. That counts as notFound, not as a failure to
    // read.
    EXPECT_EQ(file.read().status, CredentialRead::Status::notFound);
    ASSERT_TRUE(file.write("s3cret", nullptr));
    struct stat st {};
    ASSERT_EQ(::stat(file.path().toUtf8().constData(), &st), 0);
    // The mask drops the file type bits: a regular file with mode 0100600 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // write() had to create this folder itself, and the folder must be closed to others as well as
    // the file.
    ASSERT_EQ(::stat(dir.filePath("cfg/Corvane").toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(file.read().value, "s3cret");

    // No credential store answers (no session bus): the file keeps the token.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    FallbackCredentialStore chain(std::make_unique<KeychainCredentialStore>("corvane-test", "token", 3000),
                                  std::make_unique<FileCredentialStore>(dir.filePath("fallback/token")));
    ASSERT_TRUE(chain.write("abc", nullptr));
    EXPECT_EQ(chain.read().value, "abc");
    EXPECT_TRUE(QFile::exists(dir.filePath("fallback/token")));
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Runs only inside a private D-Bus session with an unlocked keyring (see with_keyring.sh).
TEST(Keychain, SecretServiceRoundTripLeavesNoFile) {
    if (qEnvironmentVariable("CORVANE_TEST_KEYRING") != "1") GTEST_SKIP() << "needs with_keyring.sh";
    QTemporaryDir dir;
    KeychainCredentialStore keychain("corvane-test", "token");
    // Needs a keyring without this entry. The test leaves its token there, so a second run in the
    // same keyring fails here.
    EXPECT_EQ(keychain.read().status, CredentialRead::Status::notFound);
    auto file = std::make_unique<FileCredentialStore>(dir.filePath("token"));
    // Puts a token in the file first, so that the later check proves a removal and not merely that
    // no file was written.
    ASSERT_TRUE(file->write("stale", nullptr));
    // The chain takes over the file store, so from here on the file is looked at by path. Its
    // keychain store uses the same names as `keychain`, which can therefore read back what the
    // chain wrote.
    FallbackCredentialStore chain(std::make_unique<KeychainCredentialStore>("corvane-test", "token"), std::move(file));
    ASSERT_TRUE(chain.write("from-keyring", nullptr));
    EXPECT_FALSE(QFile::exists(dir.filePath("token")));  // no clear copy left behind
    const CredentialRead r = keychain.read();
    EXPECT_EQ(r.status, CredentialRead::Status::found);
    EXPECT_EQ(r.value, "from-keyring");
    const auto lookup = runTool("secret-tool", {"search", "--all", "service", "corvane-test"});
    EXPECT_EQ(lookup.exitCode, 0);
}
