// What parity beside QUIC costs in CPU: 1280-byte datagrams through the sender (grouping,
// parity) and the receiver (keeping, rebuilding), at the parity geo links get at the end of a
// reply (3 per group of 32, 1 % of datagrams lost and rebuilt), and with none (a manifest per
// group, as on a clean link or mid-transfer), beside copying the same bytes once, the least a
// datagram costs to move. Bytes counted are the datagrams carried, so time per GiB reads
// directly as CPU-seconds per GiB of QUIC traffic.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/fec/fec_receiver.h"
#include "core/fec/fec_sender.h"

namespace {

using namespace corvane;
using namespace corvane::core::fec;

constexpr size_t kDatagram = 1280;

std::vector<Bytes> datagrams(size_t n) {
    std::mt19937 rng(1);
    std::vector<Bytes> out(n, Bytes(kDatagram));
    for (auto& d : out)
        for (auto& b : d) b = uint8_t(rng());
    return out;
}

// Phase Tail at 1 % on a 600 ms, 20 Mbit/s path gives 3 parities a group; Bulk gives none.
void parity_path(benchmark::State& st, Phase phase, bool lossy) {
    const auto in = datagrams(kGroupSize * 64);
    const Bytes dcid(18, 1);
    const PathCost geo{0.6, kDatagram / 2.5e6};
    FecSender sender(kDatagram);
    FecReceiver receiver(kDatagram);
    std::vector<Bytes> out, rebuilt;
    size_t i = 0, lost = 0;
    for (auto _ : st) {
        const Bytes& d = in[i++ % in.size()];
        bool full = sender.add(d, 0);
        if (lossy && i % 100 == 0) ++lost;  // 1 % never arrive
        else receiver.on_datagram(d);
        if (full) {
            out.clear();
            sender.close(phase, geo, dcid, out);
            for (const auto& p : out) receiver.on_parity(parse_fec(p).parity, rebuilt);
            rebuilt.clear();
        }
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kDatagram));
    st.counters["lost"] = double(lost);
    st.counters["rebuilt"] = double(receiver.counters().repaired);
}

void copy_once(benchmark::State& st) {
    const auto in = datagrams(kGroupSize * 64);
    Bytes to(kDatagram);
    size_t i = 0;
    for (auto _ : st) {
        std::memcpy(to.data(), in[i++ % in.size()].data(), kDatagram);
        benchmark::DoNotOptimize(to.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kDatagram));
}

BENCHMARK_CAPTURE(parity_path, reply_end_3_of_32, Phase::Tail, true);
BENCHMARK_CAPTURE(parity_path, reply_end_3_of_32_none_lost, Phase::Tail, false);
BENCHMARK_CAPTURE(parity_path, manifest_only, Phase::Bulk, true);
BENCHMARK(copy_once);

}  // namespace

BENCHMARK_MAIN();
