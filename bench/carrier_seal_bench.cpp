// What sealing costs a carrier: frames of the sizes the streams send, sealed and opened, beside
// the keystream carrier they replace, in one run; then the opening's key exchange per carrier.
// The table after the runs gives CPU-seconds per GiB of payload and microseconds per carrier.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/protocol/frame_cipher.h"
#include "core/protocol/sealed_hello.h"
#include "core/protocol/token_credentials.h"

namespace {

using namespace corvane;
using namespace corvane::core;

const AeadKey kKey{1, 2, 3, 4};
const std::array<uint8_t, 12> kNonce{9};

FrameSealer sealer(bool sealed) { return sealed ? FrameSealer(kKey) : FrameSealer(ChaCha20Stream(kKey, kNonce)); }
FrameOpener opener(bool sealed) { return sealed ? FrameOpener(kKey) : FrameOpener(ChaCha20Stream(kKey, kNonce)); }

Frame data_frame(size_t payload) { return Frame{kData, 1, Bytes(payload, 0x61)}; }

// The writer's work: a batch of frames sealed into one buffer.
void seal_frames(benchmark::State& st, bool sealed, size_t payload) {
    FrameSealer s = sealer(sealed);
    const Frame f = data_frame(payload);
    Bytes out;
    out.reserve(64 * 1024);
    for (auto _ : st) {
        out.clear();
        s.seal_into(f, out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(payload));
}

// The reader's work: header opened, then payload opened into its own buffer.
void open_frames_bench(benchmark::State& st, bool sealed, size_t payload) {
    const Frame f = data_frame(payload);
    // Enough records sealed ahead that the opener never runs past them.
    constexpr size_t kFrames = 256;
    FrameSealer s = sealer(sealed);
    std::vector<Bytes> wire(kFrames);
    for (auto& w : wire) s.seal_into(f, w);
    FrameOpener o = opener(sealed);
    Bytes out(payload);
    size_t i = 0;
    for (auto _ : st) {
        if (i == kFrames) {
            st.PauseTiming();
            o = opener(sealed);
            i = 0;
            st.ResumeTiming();
        }
        const Bytes& w = wire[i++];
        auto h = o.open_header(w.data());
        benchmark::DoNotOptimize(o.open_payload(w.data() + o.header_wire_len(), h->length, out.data()));
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(payload));
}

// Both ends' opening work for one carrier: two key pairs, the hello, its check and both keys.
void carrier_exchange(benchmark::State& st) {
    const CarrierCredentials c = carrier_credentials(as_bytes(std::string_view("bench-token")));
    const SessionId session{};
    X25519Key relay_private{7}, client_private{8};
    for (auto _ : st) {
        relay_private[1]++;
        client_private[1]++;
        const KeyShare server_share = x25519_public(relay_private);
        const KeyShare client_share = x25519_public(client_private);
        const Bytes hello = build_sealed_hello(c.secret, c.token_id, session, server_share, client_share);
        benchmark::DoNotOptimize(sealed_hello_mac_ok(c.secret, server_share, hello));
        benchmark::DoNotOptimize(derive_sealed_keys(c.secret, client_private, server_share, server_share, hello));
        benchmark::DoNotOptimize(derive_sealed_keys(c.secret, relay_private, client_share, server_share, hello));
    }
}

class Table : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            const double bps = it == r.counters.end() ? 0 : double(it->second);
            const double us = r.iterations ? r.cpu_accumulated_time / double(r.iterations) * 1e6 : 0;
            rows_.push_back({r.benchmark_name(), bps, us});
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-36s %18s\n", "run", "cost");
        for (const Row& row : rows_) {
            if (row.bps > 0)
                std::printf("%-36s %12.3f CPU-s/GiB\n", row.name.c_str(), double(1ull << 30) / row.bps);
            else
                std::printf("%-36s %12.1f us/carrier\n", row.name.c_str(), row.us);
        }
    }

private:
    struct Row {
        std::string name;
        double bps;
        double us;
    };
    std::vector<Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
    for (size_t payload : {size_t(16'004), size_t(1'404), size_t(64)}) {
        for (bool sealed : {false, true}) {
            const std::string tag = std::string(sealed ? "sealed" : "keystream") + "/" + std::to_string(payload);
            benchmark::RegisterBenchmark(("seal/" + tag).c_str(), seal_frames, sealed, payload);
            benchmark::RegisterBenchmark(("open/" + tag).c_str(), open_frames_bench, sealed, payload);
        }
    }
    benchmark::RegisterBenchmark("exchange/both_ends", carrier_exchange)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    Table table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
}
