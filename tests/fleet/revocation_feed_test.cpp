// Signed revocation pages: what a relay takes, what it refuses, and its copy on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "relay/fleet/revocation_feed.h"

using namespace corvane;
using namespace corvane::fleet;

namespace {

// Each object makes a fresh pair, so a page signed by one does not verify with the other's public
// key.
struct Keys {
    FeedPublicKey pub{};
    FeedSecretKey sec{};
    Keys() { make_feed_keys(pub, sec); }
};

FeedPage page_of(uint64_t after, int64_t issued, std::vector<Revocation> entries) {
    return FeedPage{after, issued, std::move(entries)};
}

}  // namespace

TEST(RevocationFeed, PagesAreTakenInOrderAndTheCopyHoldsEveryKind) {
    Keys k;
    FeedCopy copy;
    // The page starts after 0 and ends at entry 2, so the next page must say it follows 2. Going
    // through encode and decode also checks the signature on the way.
    const auto p1 = decode_page(encode_page(page_of(0, 100, {{1, RevokeKind::Serial, 7}, {2, RevokeKind::Account, 9}}), k.sec), k.pub);
    ASSERT_TRUE(p1) << p1.error().message;
    // apply_page() returns a new copy and leaves the one given alone, so each step must go on from
    // the previous result.
    auto c1 = apply_page(copy, p1.value());
    ASSERT_TRUE(c1);
    const auto p2 = decode_page(encode_page(page_of(2, 100, {{3, RevokeKind::Generation, 4}}), k.sec), k.pub);
    ASSERT_TRUE(p2);
    auto c2 = apply_page(c1.value(), p2.value());
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->cursor, 3u);
    EXPECT_TRUE(c2->revoked.serials.count(7));
    EXPECT_TRUE(c2->revoked.accounts.count(9));
    EXPECT_TRUE(c2->revoked.generations.count(4));
    // An empty page moves only the clock.
    auto c3 = apply_page(c2.value(), page_of(3, 130, {}));
    ASSERT_TRUE(c3);
    EXPECT_EQ(c3->cursor, 3u);
    EXPECT_EQ(c3->issued_at, 130);
}

TEST(RevocationFeed, ForgedGappedAndReplayedPagesLeaveTheCopyAsItWas) {
    Keys k, other;
    FeedCopy copy;
    copy.cursor = 5;
    copy.issued_at = 200;
    // The starting point for all cases below: a page fits if it follows 5, begins with entry 6 and
    // is not issued before 200.
    copy.revoked.serials = {1};
    const std::string good = encode_page(page_of(5, 210, {{6, RevokeKind::Serial, 2}}), k.sec);

    // Signature faults are found by decode_page.
    std::string flipped = good;
    // Both edits leave valid JSON under the old signature, so only the signature check can catch
    // them.
    flipped.replace(flipped.find("\"serial\""), 8, "\"account\"");
    std::string resigned_value = good;
    resigned_value.replace(resigned_value.find(",2]"), 3, ",3]");
    for (const auto& [name, text, key] : std::vector<std::tuple<std::string, std::string, FeedPublicKey>>{
             {"other key", encode_page(page_of(5, 210, {{6, RevokeKind::Serial, 2}}), other.sec), k.pub},
             {"kind changed", flipped, k.pub},
             {"value changed", resigned_value, k.pub},
             {"checked with another key", good, other.pub},
             {"not JSON", "{", k.pub},
             {"no signature", R"({"after":5,"issued_at":210,"entries":[]})", k.pub},
             {"bad entry", R"({"after":5,"issued_at":210,"entries":[[6,"nobody",1]],"sig":"AA"})", k.pub}}) {
        EXPECT_FALSE(decode_page(text, key)) << name;
    }

    // Continuity faults are found by apply_page; the copy given is never changed.
    const FeedCopy before = copy;
    // Each page breaks one rule: it follows 6 or 4 instead of 5, is issued at 199 before 200,
    // jumps from entry 6 to 8, or holds 6 twice.
    for (const auto& [name, page] : std::vector<std::pair<std::string, FeedPage>>{
             {"gap", page_of(6, 210, {{7, RevokeKind::Serial, 3}})},
             {"replay", page_of(4, 210, {{5, RevokeKind::Serial, 3}})},
             {"older", page_of(5, 199, {{6, RevokeKind::Serial, 3}})},
             {"seq skips", page_of(5, 210, {{6, RevokeKind::Serial, 3}, {8, RevokeKind::Serial, 4}})},
             {"seq repeats", page_of(5, 210, {{6, RevokeKind::Serial, 3}, {6, RevokeKind::Serial, 4}})}}) {
        EXPECT_FALSE(apply_page(copy, page)) << name;
        EXPECT_EQ(copy.cursor, before.cursor) << name;
        EXPECT_EQ(copy.revoked.serials, before.revoked.serials) << name;
    }
    // The untouched page is taken by the same copy, so the refusals above come from the faults and
    // not from the starting point.
    EXPECT_TRUE(apply_page(copy, decode_page(good, k.pub).value()));
}

TEST(RevocationFeed, CopySurvivesARestartOnDisk) {
    // The process id keeps test runs at the same time out of each other's folder.
    const std::string dir = ::testing::TempDir() + "feed_copy_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/revocations.json";
    // A missing file is a first start and gives an empty copy, unlike the damaged file at the end.
    auto empty = load_copy(path);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->cursor, 0u);

    FeedCopy copy;
    std::vector<Revocation> many;
    // The kinds go round 2, 3, 1 as `i` grows, so all three are stored, and since every value is
    // different the total stays 200.
    for (uint32_t i = 1; i <= 200; ++i) many.push_back({i, RevokeKind(1 + i % 3), i});
    auto taken = apply_page(copy, page_of(0, 50, many));
    ASSERT_TRUE(taken);
    ASSERT_TRUE(save_copy(taken.value(), path));
    auto back = load_copy(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cursor, 200u);
    EXPECT_EQ(back->issued_at, 50);
    EXPECT_EQ(back->revoked.size(), 200u);
    EXPECT_EQ(back->revoked.serials, taken->revoked.serials);

    // The temporary stream empties the file, writes the cut-off text and closes at the end of the
    // statement, before load_copy() reads it.
    std::ofstream(path) << "{\"cursor\":";
    EXPECT_FALSE(load_copy(path)) << "a damaged copy is an error, not an empty list";
    std::filesystem::remove_all(dir);
}
