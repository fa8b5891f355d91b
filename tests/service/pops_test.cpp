// The relay list document: what passes, what is refused as a whole, and the body served.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/pops.h"

using namespace corvane::service;

namespace {

// A host may be a name or an IPv4 literal, each with its port, and the order of the list is kept.
TEST(PopsDocument, AcceptsWellFormedListsAndServesThemBack) {
    const char* doc = R"({"pops":[
        {"id":"fra","label":"Europe","region":"Frankfurt","host":"fra.example.net:8443"},
        {"id":"sfo","label":"US West","region":"San Francisco","host":"198.51.100.4:443"}]})";
    auto pops = parse_pops_document(doc);
    ASSERT_TRUE(pops) << pops.error().message;
    // Fatal, so the index used next exists.
    ASSERT_EQ(pops->size(), 2u);
    EXPECT_EQ(pops->at(1), (PopPreset{"sfo", "US West", "San Francisco", "198.51.100.4:443"}));
    // Feeds the served body back through the parser: what pops_body writes must satisfy the same
    // strict rules and give equal entries, so no field may be lost or renamed on the way out.
    auto again = parse_pops_document(pops_body(pops.value()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value(), pops.value());
    // An empty list is a valid document, unlike a missing "pops".
    EXPECT_TRUE(parse_pops_document(R"({"pops":[]})"));
}

// One bad entry refuses the list, even after good ones: in the last row pops[0] is fine and
// pops[1] is the number 7. Indexes in messages start at 0. Unknown keys are refused both beside
// "pops" and inside an entry. Ports 0 and 65536 sit just outside the allowed range, and ::1:80
// fails because a bare IPv6 address has colons of its own.
TEST(PopsDocument, RefusesTheWholeDocumentOnAnyFault) {
    struct Case {
        const char* doc;
        const char* why;  // part of the error text
    } cases[] = {
        {"", "not valid JSON"},
        {R"({"pops":[{"id":"a","label":"L","region":"R","host":"h:1"}])", "not valid JSON"},
        {R"([])", "top level"},
        {R"({})", "\"pops\" must be a list"},
        {R"({"pops":{}})", "\"pops\" must be a list"},
        {R"({"pops":[], "extra":1})", "unknown key"},
        {R"({"pops":[1]})", "pops[0] must be an object"},
        {R"({"pops":[{"id":"a","label":"L","host":"h:1"}]})", "lacks \"region\""},
        {R"({"pops":[{"id":"a","label":"L","region":null,"host":"h:1"}]})", "\"region\" must be non-empty text"},
        {R"({"pops":[{"id":"a","label":"L","region":"R","host":8443}]})", "\"host\" must be non-empty text"},
        {R"({"pops":[{"id":"","label":"L","region":"R","host":"h:1"}]})", "\"id\" must be non-empty text"},
        {R"({"pops":[{"id":"a","label":"L","region":"R","host":"h:1","x":"y"}]})", "keys other than"},
        {R"({"pops":[{"id":"a","label":"L","region":"R","host":"h"}]})", "not name:port"},
        {R"({"pops":[{"id":"a","label":"L","region":"R","host":"h:0"}]})", "not name:port"},
        {R"({"pops":[{"id":"a","label":"L","region":"R","host":"h:65536"}]})", "not name:port"},
        {R"({"pops":[{"id":"a","label":"L","region":"R","host":"::1:80"}]})", "not name:port"},
        {R"({"pops":[{"id":"a","label":"L","region":"R","host":"h:1"},
                     {"id":"a","label":"L2","region":"R2","host":"h:2"}]})", "repeats id"},
        {R"({"pops":[{"id":"a","label":"L","region":"R","host":"h:1"}, 7]})", "pops[1]"},
    };
    for (const auto& c : cases) {
        auto r = parse_pops_document(c.doc);
        // A document that passes has no error to read, so the test stops here and prints the
        // document.
        ASSERT_FALSE(r) << c.doc;
        // Looks for a fragment, which ties the refusal to the intended rule and not to some other
        // fault in the same document.
        EXPECT_NE(r.error().message.find(c.why), std::string::npos) << c.doc << " -> " << r.error().message;
    }
}

// Each entry is well formed, which leaves the size of the list as the only reason to refuse it.
TEST(PopsDocument, RefusesAHugeList) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 1001; ++i) {
        // Ids must differ, or the repeated-id rule would refuse the document and hide a missing
        // size limit. The shared host is no fault.
        list.push_back({{"id", std::to_string(i)}, {"label", "L"}, {"region", "R"}, {"host", "h:1"}});
    }
    EXPECT_FALSE(parse_pops_document(nlohmann::json{{"pops", list}}.dump()));
}

}  // namespace
