/*
 * Checks how connection changes become short JSON texts and reach one registered callback. The
 * event functions build the texts, emit_event hands a text to the callback, and PathReporter
 * remembers its state so that repeats stay silent. The callback is not tied to a reporter or any
 * other object, so it must be set before the events and cleared before its receiver goes away.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/base/events.h"
#include "client/base/path_reporter.h"

namespace corvane::client {
namespace {

TEST(EventTexts, AreCompactJsonWithTheirFields) {
    // Whole strings are compared, so the alphabetical order of the keys and the lack of spaces are
    // part of the check. The byte \xff cannot occur in UTF-8 and comes out as EF BF BD, which is
    // U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {event::starting(), R"({"event":"starting"})"},
        {event::ready("quic-bbr", "relay.example:443"), R"({"event":"ready","relay":"relay.example:443","tier":"quic-bbr"})"},
        {event::auth_refused("r:1"), R"({"event":"auth_refused","relay":"r:1"})"},
        {event::relay_unreachable("r:1", "Connection refused"),
         R"({"error":"Connection refused","event":"relay_unreachable","relay":"r:1"})"},
        {event::reconnecting("tcp-striped", "every carrier dropped"),
         R"({"event":"reconnecting","reason":"every carrier dropped","tier":"tcp-striped"})"},
        {event::carriers(3, 4), R"({"event":"carriers","target":4,"warm":3})"},
        {event::listen_failed(1080, "Address already in use"),
         R"({"error":"Address already in use","event":"listen_failed","port":1080})"},
        {event::stopped(), R"({"event":"stopped"})"},
        // Text from outside that is not UTF-8 is replaced, never thrown on or passed through.
        {event::relay_unreachable("r:1", "bad \xff byte"), "{\"error\":\"bad \xEF\xBF\xBD byte\",\"event\":\"relay_unreachable\",\"relay\":\"r:1\"}"},
        // Quotes and control characters stay inside the string.
        {event::auth_refused("a\"b\n"), R"({"event":"auth_refused","relay":"a\"b\n"})"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

struct Recorder {
    std::vector<std::string> events;
    // Static, because the callback is a plain function pointer; the recorder travels through the
    // void* argument. emplace_back copies the text, so the pointer is not kept after the call.
    static void on(const char* json, void* self) { static_cast<Recorder*>(self)->events.emplace_back(json); }
};

class PathReporterTest : public ::testing::Test {
protected:
    void SetUp() override { set_event_callback(&Recorder::on, &rec); }
    // rec dies with the fixture, so without this a later event would write into a destroyed
    // recorder.
    void TearDown() override { set_event_callback(nullptr, nullptr); }
    Recorder rec;
};

// Each change is told once; repeats of the same state are not news.
TEST_F(PathReporterTest, TellsEachChangeOnce) {
    PathReporter p("tcp-striped");
    p.reconnecting("nothing was ready");  // not ready yet: nothing lost
    p.unreachable("r:1", "refused");
    // The state is unchanged, so a different error text alone sends nothing.
    p.unreachable("r:1", "refused again");
    p.ready("r:1");
    p.ready("r:1");
    p.reconnecting("dropped");
    p.reconnecting("dropped");
    p.auth_refused("r:1");
    p.auth_refused("r:1");
    p.ready("r:1");
    p.ready("r:2");  // another relay (a hand-off) is news
    // Eleven calls leave six events: the first reconnecting is silent, and four others repeat the
    // state before them.
    EXPECT_EQ(rec.events, (std::vector<std::string>{
                              R"({"error":"refused","event":"relay_unreachable","relay":"r:1"})",
                              R"({"event":"ready","relay":"r:1","tier":"tcp-striped"})",
                              R"({"event":"reconnecting","reason":"dropped","tier":"tcp-striped"})",
                              R"({"event":"auth_refused","relay":"r:1"})",
                              R"({"event":"ready","relay":"r:1","tier":"tcp-striped"})",
                              R"({"event":"ready","relay":"r:2","tier":"tcp-striped"})",
                          }));
    EXPECT_EQ(path_state_name(p.state()), "ready");
}

// A callback may remove itself; later events then go nowhere.
TEST_F(PathReporterTest, CallbackMayRemoveItself) {
    // Only a lambda without captures converts to a function pointer, so the counter is static to
    // be reachable from inside it.
    static int calls = 0;
    set_event_callback([](const char*, void*) { ++calls; set_event_callback(nullptr, nullptr); }, nullptr);
    emit_event(event::starting());
    emit_event(event::stopped());
    // The callback is replaced while emit_event is still calling it, so a plain mutex held across
    // that call would deadlock here.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvane::client
