#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) into build-fuzz/ and runs each for a
# fixed number of executions, starting from the seed corpus in fuzz/corpus/<target>/.
#   scripts/fuzz.sh [RUNS]    (default 20000 executions per target)
# New inputs libFuzzer finds go to build-fuzz/corpus/<target>/, not into the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-20000}
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$FLAGS" -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF \
  -DCORVANE_BUILD_BENCH=OFF >/dev/null
TARGETS=(frame_fuzz client_hello_fuzz socks5_fuzz http_request_fuzz dns_query_fuzz start_options_fuzz quic_login_fuzz fleet_fuzz sealed_hello_fuzz sealed_frame_fuzz fec_datagram_fuzz)
ninja -C build-fuzz -j2 "${TARGETS[@]}"
for t in "${TARGETS[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "fuzz: $t ($RUNS runs)"
  "build-fuzz/bin/$t" -runs="$RUNS" -max_len=4096 "build-fuzz/corpus/$t" "fuzz/corpus/$t"
done
