// Downloads and uploads through the engine's proxies, the real relay and a real origin,
// with curl as the client; every transfer is checked by SHA-256.
#include <gtest/gtest.h>

#include <regex>

#include "support/engine_fixture.h"

namespace corvane::testing {
namespace {

// Neither size is a multiple of 1024, so a transfer ends in a partial block, and losing or
// repeating that tail changes both length and hash.
constexpr size_t kDownloadBytes = 6 * 1024 * 1024 + 123;
constexpr size_t kUploadBytes = 5 * 1024 * 1024 + 77;

enum class Via { Socks5, HttpConnect, HttpPlain };

std::vector<std::string> proxy_args(Via via, const std::string& socks, const std::string& http) {
    switch (via) {
    case Via::Socks5: return {"--socks5-hostname", socks};
    case Via::HttpConnect: return {"-p", "-x", http};
    case Via::HttpPlain: return {"-x", http};
    }
    return {};
}

const char* name_of(Via via) {
    return via == Via::Socks5 ? "socks5" : via == Via::HttpConnect ? "connect" : "plain";
}

// The parameter is the number of carriers the engine is started with.
class StripedTransfer : public TunnelFixture, public ::testing::WithParamInterface<uint32_t> {
protected:
    // A failed ASSERT here returns from this helper only, so the calling test still goes on to its
    // next transfer. The output name depends on `via` alone, so a later download through the same
    // front end overwrites the earlier file.
    void download_and_check(Via via, const std::string& path, const Bytes& expected) {
        std::string out = dir_ + "/dl-" + name_of(via);
        std::vector<std::string> argv = {"curl", "-sS", "--fail", "--max-time", "60", "-o", out};
        for (auto& a : proxy_args(via, socks_addr(), http_proxy())) argv.push_back(a);
        argv.push_back(origin_->url(path));
        RunResult r = run_capture(argv);
        ASSERT_EQ(r.exit_code, 0) << name_of(via) << " " << path << "\n" << log_->all();
        std::string got = read_file(out);
        // Comparing lengths separately tells a short or overlong file from one with altered bytes,
        // which the hash alone cannot.
        EXPECT_EQ(got.size(), expected.size()) << name_of(via);
        EXPECT_EQ(sha256_hex(as_bytes(got)), sha256_hex(expected)) << name_of(via) << " " << path;
    }

    // The origin answers with the hash of the body it received, so curl's output is the verdict.
    // --data-binary matters: plain --data would strip line breaks from the file and change the
    // hash.
    void upload_and_check(Via via, const Bytes& body) {
        std::string in = dir_ + "/ul-" + name_of(via);
        write_file(in, std::string(body.begin(), body.end()));
        std::vector<std::string> argv = {"curl", "-sS", "--fail", "--max-time", "60", "--data-binary", "@" + in,
                                         "-H", "Content-Type: application/octet-stream"};
        for (auto& a : proxy_args(via, socks_addr(), http_proxy())) argv.push_back(a);
        argv.push_back(origin_->url("/sha256"));
        RunResult r = run_capture(argv);
        ASSERT_EQ(r.exit_code, 0) << name_of(via) << "\n" << log_->all();
        EXPECT_EQ(r.out, sha256_hex(body)) << name_of(via);
    }
};

TEST_P(StripedTransfer, DownloadsAndUploadsArriveIntactThroughEveryFrontEnd) {
    start_engine(GetParam());
    ASSERT_TRUE(wait_warm(GetParam())) << log_->all();
    const Bytes random_blob = origin_bytes(kDownloadBytes);
    const Bytes text_blob = origin_text(kDownloadBytes);  // compressible: exercises DATA_DEFLATE
    const Bytes upload_random = origin_bytes(kUploadBytes);
    const Bytes upload_text = origin_text(kUploadBytes);
    for (Via via : {Via::Socks5, Via::HttpConnect, Via::HttpPlain}) {
        download_and_check(via, "/bytes/" + std::to_string(kDownloadBytes), random_blob);
        download_and_check(via, "/text/" + std::to_string(kDownloadBytes), text_blob);
        upload_and_check(via, upload_random);
        upload_and_check(via, upload_text);
    }
    client::PoolStats s = stats();
    EXPECT_EQ(s.transport, "tcp-striped");
    EXPECT_EQ(s.target_carriers, GetParam());
    // Three front ends times four transfers each gives 12 streams, one per curl run.
    EXPECT_GE(s.total_streams, 12u);
    EXPECT_GT(s.rx_bytes, 0u);
    EXPECT_GT(s.tx_bytes, 0u);
}

// One carrier gives the unstriped case, eight the striped one; the tests are named "1_carriers"
// and "8_carriers".
INSTANTIATE_TEST_SUITE_P(Carriers, StripedTransfer, ::testing::Values(1u, 8u),
                         [](const auto& info) { return std::to_string(info.param) + "_carriers"; });

// One stream's frames use several carriers in each direction; the relay reports, per
// finished stream, how many distinct carriers its data arrived on and left on.
TEST_F(TunnelFixture, OneStreamIsStripedOverSeveralCarriersBothWays) {
    start_engine(8);
    ASSERT_TRUE(wait_warm(8)) << log_->all();
    const size_t n = 8 * 1024 * 1024;
    std::string in = dir_ + "/up";
    Bytes body = origin_bytes(n);
    write_file(in, std::string(body.begin(), body.end()));
    RunResult up = run_capture({"curl", "-sS", "--fail", "--data-binary", "@" + in, "--socks5-hostname", socks_addr(),
                                origin_->url("/sha256")});
    ASSERT_EQ(up.exit_code, 0);
    ASSERT_EQ(up.out, sha256_hex(body));
    RunResult down = run_capture({"curl", "-sS", "--fail", "-o", dir_ + "/down", "--socks5-hostname", socks_addr(),
                                  origin_->url("/bytes/" + std::to_string(n))});
    ASSERT_EQ(down.exit_code, 0);

    // curl can exit before the relay has logged the end of its stream, so wait for the lines of
    // both the upload and the download before copying the log.
    ASSERT_TRUE(relay_->process().wait_for_log("stream done", std::chrono::seconds(5), 2)) << relay_->process().log();
    std::string relay_log = relay_->process().log();
    std::regex line(R"(stream done: in_carriers=(\d+) out_carriers=(\d+))");
    unsigned max_in = 0, max_out = 0;
    // The two maxima may come from different streams: bulk data flows in on the upload and out on
    // the download. Lines of in=6 out=1 and in=1 out=7 would give 6 and 7.
    for (auto it = std::sregex_iterator(relay_log.begin(), relay_log.end(), line); it != std::sregex_iterator(); ++it) {
        max_in = std::max(max_in, unsigned(std::stoul((*it)[1])));
        max_out = std::max(max_out, unsigned(std::stoul((*it)[2])));
    }
    // More than one carrier is enough to prove striping; how many of the eight a stream uses may
    // vary between runs.
    EXPECT_GT(max_in, 1u) << relay_log;
    EXPECT_GT(max_out, 1u) << relay_log;
}

}  // namespace
}  // namespace corvane::testing
