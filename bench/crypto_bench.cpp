// Carrier cryptography throughput: our primitives beside OpenSSL's on the same
// buffers, then a table of ours/OpenSSL ratios (above 1 means we are faster).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/crypto/chacha20.h"
#include "core/crypto/hmac.h"
#include "core/crypto/sha256.h"

namespace {

using namespace corvane;
using namespace corvane::core;

// A fixed pattern that wraps modulo 256 (7, 138, 13, ...), so both sides of a comparison work on
// identical bytes in every run.
std::vector<uint8_t> filled(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + 7);
    return b;
}

// Filled once at start-up with the bytes 0 to 31; the ChaCha20 and HMAC runs of both sides use it.
const std::array<uint8_t, 32> kKey = [] {
    std::array<uint8_t, 32> k;
    for (int i = 0; i < 32; ++i) k[i] = uint8_t(i);
    return k;
}();
const std::array<uint8_t, 12> kNonce = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};

// ---- ChaCha20: one continuing stream, buffer encrypted in place each iteration

void chacha_ours(benchmark::State& st, size_t n) {
    auto buf = filled(n);
    // Set up outside the timed loop, so only keystream work is measured. The stream position
    // carries over from one iteration to the next.
    ChaCha20Stream s(kKey, kNonce);
    for (auto _ : st) {
        s.apply_keystream(buf.data(), buf.size());
        // Makes the compiler treat the buffer as read here; otherwise it could drop writes whose
        // result nobody uses.
        benchmark::ClobberMemory();
    }
    // This yields the bytes_per_second counter that RatioReporter collects; a benchmark without it
    // would get no row in the ratio table.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

void chacha_openssl(benchmark::State& st, size_t n) {
    auto buf = filled(n);
    uint8_t iv[16] = {1, 0, 0, 0};  // 32-bit little-endian counter, then the nonce
    std::copy(kNonce.begin(), kNonce.end(), iv + 4);
    // The algorithm lookup and the context allocation happen once, before timing starts, and both
    // are released after the loop.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, cipher, kKey.data(), iv, nullptr);
    for (auto _ : st) {
        int outl = 0;
        // Input and output are the same buffer, matching the in-place work of chacha_ours. The
        // length parameter is an int, hence the cast.
        EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), int(n));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

// ---- SHA-256: one-shot digest of the buffer

void sha_ours(benchmark::State& st, size_t n) {
    auto buf = filled(n);
    for (auto _ : st) benchmark::DoNotOptimize(sha256(buf));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

void sha_openssl(benchmark::State& st, size_t n) {
    auto buf = filled(n);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : st) {
        unsigned char out[32];
        unsigned int len = 0;
        // A finished digest context has to be initialised again before reuse, so this call belongs
        // to the cost of each digest; the context itself is reused.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, buf.data(), n);
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

// ---- HMAC-SHA256: 32-byte key, message in three parts (label, then the rest)
// the way the key schedule calls it; n is the whole message length.

void hmac_ours(benchmark::State& st, size_t n) {
    auto msg = filled(n);
    // Cuts the message into 7 bytes, 32 bytes and the rest: 55 becomes 7 + 32 + 16. The min keeps
    // the cuts inside shorter messages, so 20 would become 7 + 13 + 0.
    const size_t cut1 = std::min<size_t>(7, n), cut2 = std::min<size_t>(39, n);
    const ByteView m(msg);
    for (auto _ : st) {
        benchmark::DoNotOptimize(hmac_sha256(
            kKey, {m.subspan(0, cut1), m.subspan(cut1, cut2 - cut1), m.subspan(cut2)}));
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

void hmac_openssl(benchmark::State& st, size_t n) {
    auto msg = filled(n);
    const size_t cut1 = std::min<size_t>(7, n), cut2 = std::min<size_t>(39, n);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 passed with it tells OpenSSL to measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // The choice of digest stays with the context, so it is set once and survives the repeated
    // EVP_MAC_init calls below.
    EVP_MAC_CTX_set_params(ctx, params);
    for (auto _ : st) {
        unsigned char out[32];
        size_t len = 0;
        // The key is passed anew in each iteration, as hmac_ours also does, so both sides pay for
        // key setup per message.
        EVP_MAC_init(ctx, kKey.data(), kKey.size(), nullptr);
        EVP_MAC_update(ctx, msg.data(), cut1);
        EVP_MAC_update(ctx, msg.data() + cut1, cut2 - cut1);
        EVP_MAC_update(ctx, msg.data() + cut2, n - cut2);
        EVP_MAC_final(ctx, out, &len, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}

// Console output as usual, plus bytes/second kept per benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Bytes per second by full benchmark name, such as "sha256/ours/1500". main reads it after the
    // runs; a name reported again overwrites the earlier rate.
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Repeated runs also report aggregates such as mean and deviation; those and failed
            // runs must not replace a measured rate.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rate[r.benchmark_name()] = it->second.value;
        }
    }
};

}  // namespace

// Registers an ours/openssl pair for each operation and size, runs what the command line selects,
// then joins the two rates of each pair by name into the closing table.
int main(int argc, char** argv) {
    struct Op {
        const char* name;
        void (*ours)(benchmark::State&, size_t);
        void (*openssl)(benchmark::State&, size_t);
        std::vector<size_t> sizes;
    };
    const std::vector<Op> ops = {
        {"chacha20", chacha_ours, chacha_openssl, {1500, 16384, 65536}},
        {"sha256", sha_ours, sha_openssl, {64, 1500, 16384}},
        {"hmac_sha256", hmac_ours, hmac_openssl, {55, 1500, 16384}},
    };
    for (const Op& op : ops) {
        for (size_t n : op.sizes) {
            // The names built here are the lookup keys of the table at the end, so both places
            // must compose them in the same way.
            const std::string suffix = "/" + std::to_string(n);
            benchmark::RegisterBenchmark((std::string(op.name) + "/ours" + suffix).c_str(), op.ours, n);
            benchmark::RegisterBenchmark((std::string(op.name) + "/openssl" + suffix).c_str(), op.openssl, n);
        }
    }

    // Initialize removes the flags it knows from argv, so whatever is left over is a mistake and
    // ends the program before anything is run.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::string chacha_kernels, sha_kernels;
    for (const auto& k : detail::chacha20_kernels()) chacha_kernels += std::string(" ") + k.name;
    for (const auto& k : detail::sha256_kernels()) sha_kernels += std::string(" ") + k.name;
    std::printf("our kernels: chacha20 [%s ] (widest in use), sha256 [%s ] (last in use)\n",
                chacha_kernels.c_str(), sha_kernels.c_str());

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nours / OpenSSL (MB = 10^6 bytes; ratio above 1 means ours is faster)\n");
    std::printf("%-12s %8s %12s %12s %8s\n", "operation", "bytes", "ours MB/s", "OpenSSL MB/s",
                "ratio");
    for (const Op& op : ops) {
        for (size_t n : op.sizes) {
            const std::string suffix = "/" + std::to_string(n);
            auto a = reporter.rate.find(std::string(op.name) + "/ours" + suffix);
            auto b = reporter.rate.find(std::string(op.name) + "/openssl" + suffix);
            // A pair is incomplete when a filter left out one side or its run failed; the row is
            // skipped, as there is no ratio to form.
            if (a == reporter.rate.end() || b == reporter.rate.end()) continue;
            // Rates of 3e9 and 2e9 bytes per second print as 3000.0, 2000.0 and a ratio of 1.50.
            std::printf("%-12s %8zu %12.1f %12.1f %8.2f\n", op.name, n, a->second / 1e6,
                        b->second / 1e6, a->second / b->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
