// What the burst benchmark accepts: origins files, the options JSON and curl's --resolve entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/bench/bench_options.h"
#include "client/bench/origins_file.h"

namespace corvane::client {
namespace {

using Origins = std::vector<std::pair<std::string, std::string>>;  // name, url

// Plain pairs, name first, already have the equality and printing that EXPECT_EQ needs, so a
// failed comparison shows both lists.
Origins pairs(const std::vector<BenchOrigin>& v) {
    Origins out;
    for (const BenchOrigin& o : v) out.emplace_back(o.name, o.url);
    return out;
}

std::string many_lines(size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "https://h" + std::to_string(i) + ".test/\n";
    return text;
}

// ---------------------------------------------------------------- origins file

TEST(OriginsFile, AcceptedFiles) {
    // In a file line the URL comes first and the name after it, while want holds the name first.
    // White space ends the URL; padding around the name goes, but the two spaces inside "My  Page"
    // stay. A '#' starts a comment only as the first visible character of a line.
    struct Case {
        const char* name;
        std::string text;
        Origins want;
    } cases[] = {
        {"bare URL names itself", "https://a.test/\n", {{"https://a.test/", "https://a.test/"}}},
        {"comments, blanks, padding; inner spaces of a name kept",
         "# pages\n\n   \n  https://a.test/p?q=1   My  Page  \n\thttp://b.test:8080/x\tTabbed\n   # indented\n",
         {{"My  Page", "https://a.test/p?q=1"}, {"Tabbed", "http://b.test:8080/x"}}},
        {"CRLF line ends", "https://a.test/ A\r\nhttps://b.test/\r\n",
         {{"A", "https://a.test/"}, {"https://b.test/", "https://b.test/"}}},
        {"no final newline", "https://a.test/ A", {{"A", "https://a.test/"}}},
        {"byte order mark", "\xEF\xBB\xBFhttps://a.test/ A\n", {{"A", "https://a.test/"}}},
        {"UTF-8 name", "https://a.test/ Z\xC3\xBCrich \xE2\x9C\x88\n",
         {{"Z\xC3\xBCrich \xE2\x9C\x88", "https://a.test/"}}},
        {"'#' after the URL is part of the name", "https://a.test/ #1\n", {{"#1", "https://a.test/"}}},
    };
    // The assert comes before *got is read, because a refused text leaves no list of origins to
    // compare.
    for (const Case& c : cases) {
        auto got = parse_origins_file(c.text);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(pairs(*got), c.want) << c.name;
    }
}

TEST(OriginsFile, RejectedFilesNameTheLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"empty", "", "no origins"},
        {"only comments and blanks", "# a\n\n  \n#b", "no origins"},
        {"other scheme", "https://a.test/\n# c\nftp://b.test/ B\n", "line 3: URL must start with http:// or https://"},
        {"no scheme", "a.test/\n", "line 1: URL must start with http:// or https://"},
        {"an option where the URL goes", "-K https://a.test/\n", "line 1: URL must start with http://"},
        {"scheme without host", "https://\n", "line 1: URL has no host"},
        {"empty host", "http:///path\n", "line 1: URL has no host"},
        {"control character in the URL", "https://a.test/\x01\n", "line 1: control character"},
        {"escape sequence in the name", "https://a.test/\nhttps://b.test/ \x1b[31mred\n", "line 2: control character"},
        {"carriage return inside a line", "https://a.test/ A\rB\n", "line 1: control character"},
        {"NUL byte", std::string("https://a.test/ A\0B\n", 20), "line 1: control character"},
        {"DEL", "https://a.test/\x7f\n", "line 1: control character"},
        {"65 origins after a comment line", "# pages\n" + many_lines(65), "line 66: more than 64 origins"},
    };
    for (const Case& c : cases) {
        auto got = parse_origins_file(c.text);
        ASSERT_FALSE(got.ok()) << c.name;
        // The category is checked apart from the wording: bad input has to be classed as Config
        // whatever the message says.
        EXPECT_EQ(got.error().category, ErrorCategory::Config) << c.name;
        EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.name << ": " << got.error().message;
    }
}

TEST(OriginsFile, SixtyFourOriginsIsTheLimit) {
    auto got = parse_origins_file(many_lines(64));
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_EQ(got->size(), 64u);
    // With 64 lines numbered from 0 the last one is h63, so this shows that the final line inside
    // the limit is kept.
    EXPECT_EQ(got->back().url, "https://h63.test/");
}

TEST(OriginsFile, ReadFromAPathByTheEngine) {
    std::string dir = ::testing::TempDir();
    // Binary mode and an explicit size put the bytes on disk as given, without line-end
    // translation, so the parser sees exactly the text written here.
    auto write = [&](const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return path;
    };
    std::string good = write("origins_good", "# pages\nhttps://a.test/ A\n");
    // The path is spliced into the JSON without escaping, so it must hold no quote or backslash.
    // The raw literal ends with the opening quote of the path, and the last piece closes it.
    auto got = parse_bench_options(R"({"mode":"direct","origins_file":")" + good + "\"}");
    ASSERT_TRUE(got.ok()) << got.error().message;
    // The file is read during parsing: its origins are already in burst when parse_bench_options
    // returns, just as if they had been listed inline.
    EXPECT_EQ(pairs(got->burst.origins), (Origins{{"A", "https://a.test/"}}));

    // Errors name the file and the line.
    std::string bad = write("origins_bad", "https://a.test/\nftp://b.test/\n");
    auto refused = read_origins_file(bad);
    ASSERT_FALSE(refused.ok());
    // rfind with start 0 can match only at the beginning, so this checks a prefix and not merely
    // that the text occurs somewhere.
    EXPECT_EQ(refused.error().message.rfind("origins file " + bad + ": line 2", 0), 0u) << refused.error().message;
    // One byte over the limit. The content is a single long comment, which would otherwise be
    // refused with "no origins", so the message checked below shows that the size is what stopped
    // it.
    std::string big = write("origins_big", std::string(kMaxOriginsFileBytes + 1, '#'));
    EXPECT_NE(read_origins_file(big).error().message.find("larger than 1 MiB"), std::string::npos);
}

// ---------------------------------------------------------------- --resolve entries

TEST(ResolveEntry, Table) {
    // An entry is split at colons, so an IPv6 address needs brackets: "[::1]" is one address,
    // while a bare "::1" after the port counts as extra parts. The ports cover both ends of the
    // range, 1 and 65535, the values just outside, 0 and 65536, and one with six digits. A sign is
    // refused too, so "+80" does not pass as 80.
    struct Case {
        std::string entry;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"h.test:443:10.0.0.1", nullptr},
        {"h.test:1:10.0.0.1", nullptr},
        {"h.test:65535:[::1]", nullptr},
        {"h.test:443:[2001:db8::1]", nullptr},
        {"h.test:443:[::ffff:10.0.0.1]", nullptr},
        {"", "empty"},
        {"-h.test:443:10.0.0.1", "must not start with '-'"},
        {"h.test", "is not HOST:PORT:ADDR"},
        {"h.test:443", "is not HOST:PORT:ADDR"},
        {":443:10.0.0.1", "has no host"},
        {"h.test::10.0.0.1", "port from 1 to 65535"},
        {"h.test:0:10.0.0.1", "port from 1 to 65535"},
        {"h.test:65536:10.0.0.1", "port from 1 to 65535"},
        {"h.test:99999:10.0.0.1", "port from 1 to 65535"},
        {"h.test:100000:10.0.0.1", "port from 1 to 65535"},
        {"h.test:+80:10.0.0.1", "port from 1 to 65535"},
        {"h.test:http:10.0.0.1", "port from 1 to 65535"},
        {"h.test:443:", "has no address"},
        {"h.test:443:10.0.0.1:5", "more than three parts"},
        {"h.test:443:::1", "more than three parts"},
        {"h.test:443:[::1", "unclosed"},
        {"h.test:443:[]", "unclosed"},
        {"h.test:443:[::g]", "malformed IPv6"},
        {"h.test:443:[::1] --config=x", "white space"},
        {"h test:443:10.0.0.1", "white space"},
        {"h.test:443:10.0.0.1\n", "control characters"},
    };
    for (const Case& c : cases) {
        Result<Unit> got = check_resolve_entry(c.entry);
        if (!c.error) {
            // The text after << is evaluated only when the check fails, so error() is not called
            // on an accepted entry. The continue then skips the search, which would need a
            // non-null c.error.
            EXPECT_TRUE(got.ok()) << c.entry << ": " << got.error().message;
            continue;
        }
        ASSERT_FALSE(got.ok()) << c.entry;
        EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.entry << ": " << got.error().message;
    }
}

// ---------------------------------------------------------------- options JSON

TEST(BenchOptions, DefaultsAreTheBuiltInBenchmark) {
    // With "mode" left out the benchmark runs both ways, which is why "socks" has to be given even
    // here. The origins, the 12 second limit and the empty curl arguments are what a caller gets
    // for the keys it omits.
    auto both = parse_bench_options(R"({"socks":"127.0.0.1:1080"})");
    ASSERT_TRUE(both.ok()) << both.error().message;
    EXPECT_EQ(both->mode, BenchMode::Both);
    EXPECT_EQ(both->socks, "127.0.0.1:1080");
    EXPECT_EQ(pairs(both->burst.origins), pairs(default_bench_origins()));
    EXPECT_EQ(both->burst.max_time_secs, 12.0);
    EXPECT_TRUE(both->burst.extra_args.empty());

    // A direct run uses no proxy, so "socks" may be missing, and it must then stay unset.
    auto direct = parse_bench_options(R"({"mode":"direct"})");
    ASSERT_TRUE(direct.ok()) << direct.error().message;
    EXPECT_EQ(direct->mode, BenchMode::Direct);
    EXPECT_FALSE(direct->socks);
}

TEST(BenchOptions, EveryKeyAndAFixedCurlArgumentOrder) {
    // "resolve" stands before "cacert" in this input, yet --cacert comes first in extra_args: the
    // order does not follow the JSON keys. The resolve entries keep their own order, each behind
    // its own --resolve. An origin without a name takes its URL as the name.
    auto r = parse_bench_options(R"({"resolve":["h.test:443:10.0.0.1","h.test:80:[::1]"],"cacert":"/p/ca.pem",
        "max_time":2.5,"origins":[{"url":"https://h.test/a"},{"name":"B","url":"http://h.test/b"}],
        "mode":"proxied","socks":"127.0.0.1:9"})");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->mode, BenchMode::Proxied);
    EXPECT_EQ(r->socks, "127.0.0.1:9");
    EXPECT_EQ(r->burst.max_time_secs, 2.5);
    EXPECT_EQ(pairs(r->burst.origins), (Origins{{"https://h.test/a", "https://h.test/a"}, {"B", "http://h.test/b"}}));
    EXPECT_EQ(r->burst.extra_args, (std::vector<std::string>{"--cacert", "/p/ca.pem", "--resolve",
                                                             "h.test:443:10.0.0.1", "--resolve", "h.test:80:[::1]"}));
}

TEST(BenchOptions, LimitsOfMaxTimeAndOrigins) {
    // The upper limit belongs to the range: 600 passes here, while 600.5 is refused in the table
    // of rejected options.
    auto top = parse_bench_options(R"({"mode":"direct","max_time":600})");
    ASSERT_TRUE(top.ok()) << top.error().message;
    EXPECT_EQ(top->burst.max_time_secs, 600.0);

    std::string list;
    // A comma goes before each item but the first, and the brackets are added later, so the same
    // list serves twice: alone it makes 64 origins, and with one more item appended it makes the
    // 65 that must be refused.
    for (int i = 0; i < 64; ++i)
        list += std::string(i ? "," : "") + R"({"url":"https://h.test/)" + std::to_string(i) + "\"}";
    auto full = parse_bench_options(R"({"mode":"direct","origins":[)" + list + "]}");
    ASSERT_TRUE(full.ok()) << full.error().message;
    EXPECT_EQ(full->burst.origins.size(), 64u);
    auto over = parse_bench_options(R"({"mode":"direct","origins":[)" + list + R"(,{"url":"https://h.test/x"}]})");
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error().message.find("more than 64"), std::string::npos) << over.error().message;
}

TEST(BenchOptions, RejectedWithAClearMessage) {
    struct Case {
        std::string json;
        std::string error;
    } cases[] = {
        {"", "options must be a JSON object"},
        {"not json", "options must be a JSON object"},
        {"[]", "options must be a JSON object"},
        {R"("direct")", "options must be a JSON object"},
        {R"({"mode":"direct","socks5":"127.0.0.1:1"})", "unknown option \"socks5\""},
        {R"({})", "\"socks\" is required for mode \"both\""},
        {R"({"mode":"proxied"})", "\"socks\" is required for mode \"proxied\""},
        {R"({"mode":"sideways","socks":"127.0.0.1:1"})", "\"mode\" must be \"both\", \"proxied\" or \"direct\""},
        {R"({"mode":1,"socks":"127.0.0.1:1"})", "\"mode\" must be"},
        {R"({"mode":"proxied","socks":1080})", "\"socks\" must be a string"},
        {R"({"mode":"proxied","socks":""})", "\"socks\" is empty"},
        {R"({"mode":"proxied","socks":"--proxy=evil:1"})", "\"socks\" must not start with '-'"},
        {R"({"mode":"proxied","socks":"127.0.0.1:1\u0000x"})", "\"socks\" contains control characters"},
        {R"({"mode":"direct","max_time":0})", "above 0 and at most 600"},
        {R"({"mode":"direct","max_time":-1})", "above 0 and at most 600"},
        {R"({"mode":"direct","max_time":600.5})", "above 0 and at most 600"},
        {R"({"mode":"direct","max_time":1e300})", "above 0 and at most 600"},
        {R"({"mode":"direct","max_time":"12"})", "\"max_time\" must be a number"},
        {R"({"mode":"direct","max_time":true})", "\"max_time\" must be a number"},
        {R"({"mode":"direct","cacert":7})", "\"cacert\" must be a string"},
        {R"({"mode":"direct","cacert":"-K/etc/passwd"})", "\"cacert\" must not start with '-'"},
        {R"({"mode":"direct","cacert":"a\nb"})", "\"cacert\" contains control characters"},
        {R"({"mode":"direct","resolve":"h.test:443:10.0.0.1"})", "\"resolve\" must be an array"},
        {R"({"mode":"direct","resolve":[1]})", "resolve[0] must be a string"},
        {R"({"mode":"direct","resolve":["h.test:443:10.0.0.1","--config=x"]})",
         "resolve[1]: entry must not start with '-'"},
        {R"({"mode":"direct","resolve":["h.test:0:10.0.0.1"]})", "resolve[0]: \"h.test:0:10.0.0.1\" needs a port"},
        {R"({"mode":"direct","origins":{}})", "\"origins\" must be an array"},
        {R"({"mode":"direct","origins":[]})", "\"origins\" is empty"},
        {R"({"mode":"direct","origins":["https://a.test/"]})", "origins[0] must be an object"},
        {R"({"mode":"direct","origins":[{"name":"A"}]})", "origins[0].url must be a string"},
        {R"({"mode":"direct","origins":[{"url":"https://a.test/"},{"url":"ftp://b.test/"}]})",
         "origins[1]: URL must start with http:// or https://"},
        {R"({"mode":"direct","origins":[{"url":"-o/tmp/x"}]})", "origins[0]: URL must start with"},
        {R"({"mode":"direct","origins":[{"url":"https://a.test/ -o x"}]})", "origins[0]: URL contains white space"},
        {R"({"mode":"direct","origins":[{"url":"https://a.test/","name":3}]})", "origins[0].name must be a string"},
        {R"({"mode":"direct","origins":[{"url":"https://a.test/","name":"a\u001bb"}]})",
         "origins[0].name contains control characters"},
        {R"({"mode":"direct","origins":[{"url":"https://a.test/","href":"x"}]})", "origins[0]: unknown key \"href\""},
        {R"({"mode":"direct","origins_file":7})", "\"origins_file\" must be a string"},
        {R"({"mode":"direct","origins_file":"/nonexistent/o"})", "cannot read origins file /nonexistent/o: No such file"},
        {R"({"mode":"direct","origins_file":"/nonexistent/o","origins":[{"url":"https://a.test/"}]})",
         "give \"origins\" or \"origins_file\", not both"},
    };
    for (const Case& c : cases) {
        auto got = parse_bench_options(c.json);
        // Stops at the first input that is wrongly accepted, because the lines below read error(),
        // which only a refusal has.
        ASSERT_FALSE(got.ok()) << c.json;
        EXPECT_EQ(got.error().category, ErrorCategory::Config) << c.json;
        EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.json << "\n  got: " << got.error().message;
    }
}

}  // namespace
}  // namespace corvane::client
