// Extra portal probes as the service describes them.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "app/inflight/remote_probe_spec.h"

using namespace corvane::inflight;

namespace {

// Wrapping the text in an array lets a bare value such as "u" be parsed as well, as a document's
// top level is expected to be an object or array.
QJsonValue json(const char* text) { return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0); }

TEST(RemoteProbeSpec, DecodesAndEncodesWithTheSameKeys) {
    auto spec = parseRemoteProbeSpec(json(R"({"url":"https://p/x","provider":"Acme","link_type":"Satellite",
        "origin_keys":["o","orig"],"dest_keys":["d"],"lat_keys":["la"],"lon_keys":["lo"],"future_key":1})"));
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->url, "https://p/x");
    EXPECT_EQ(spec->originKeys, (QStringList{"o", "orig"}));
    EXPECT_EQ(spec->latKeys, QStringList{"la"});
    // Encoding and decoding again must give an equal value. The unknown "future_key" did not
    // prevent the first decoding.
    EXPECT_EQ(parseRemoteProbeSpec(toJson(*spec)), spec);

    // Empty key lists are valid, and a null provider is read as absent. The omitted coordinate
    // keys stay absent instead of becoming empty lists.
    auto minimal = parseRemoteProbeSpec(json(R"({"url":"http://p","origin_keys":[],"dest_keys":[],"provider":null})"));
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->provider);
    EXPECT_FALSE(minimal->latKeys);
    EXPECT_EQ(parseRemoteProbeSpec(toJson(*minimal)), minimal);
}

TEST(RemoteProbeSpec, RefusesWrongShapes) {
    // Rows cover missing or mistyped required fields, a list with a non-string element, and
    // optional fields of the wrong type: these may be left out, but a bad value refuses the whole
    // spec.
    for (const char* bad : {
             R"({"origin_keys":[],"dest_keys":[]})",
             R"({"url":5,"origin_keys":[],"dest_keys":[]})",
             R"({"url":"u","dest_keys":[]})",
             R"({"url":"u","origin_keys":"o","dest_keys":[]})",
             R"({"url":"u","origin_keys":[1],"dest_keys":[]})",
             R"({"url":"u","origin_keys":[],"dest_keys":[],"lat_keys":"la"})",
             R"({"url":"u","origin_keys":[],"dest_keys":[],"provider":7})",
             R"("u")",
         }) {
        EXPECT_FALSE(parseRemoteProbeSpec(json(bad))) << bad;
    }
    EXPECT_EQ(parseRemoteProbeSpecList(json(R"([{"url":"u","origin_keys":[],"dest_keys":[]}])"))->size(), 1);
    // One bad entry refuses the entire list, even though the first entry is valid.
    EXPECT_FALSE(parseRemoteProbeSpecList(json(R"([{"url":"u","origin_keys":[],"dest_keys":[]}, {}])")));
    EXPECT_FALSE(parseRemoteProbeSpecList(json(R"({})")));
}

}  // namespace
