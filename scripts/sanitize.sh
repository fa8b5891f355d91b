#!/usr/bin/env bash
# The unit and end-to-end suites under AddressSanitizer + UndefinedBehaviorSanitizer, built
# into build-asan/; with --tsan, the queue, pool and session tests under ThreadSanitizer,
# built into build-tsan/. Any sanitizer report fails the run.
#   scripts/sanitize.sh [--tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--tsan" ]; then
  DIR=build-tsan
  FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
  FILTER='AsyncQueue|Carrier|MuxStream|StreamLimit|RelaySession|RelayCarrier|RelayBudgets'
  TARGETS='client_tests relay_tests net_tests corvane-relay'
  export TSAN_OPTIONS="halt_on_error=1"
else
  DIR=build-asan
  FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  FILTER=''
  TARGETS=''
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$FLAGS" -DCORVANE_BUILD_BENCH=OFF >/dev/null
# shellcheck disable=SC2086  # TARGETS is a list of words
ninja -C "$DIR" -j2 $TARGETS
if [ -n "$FILTER" ]; then
  ctest --test-dir "$DIR" --output-on-failure -R "$FILTER"
else
  ctest --test-dir "$DIR" --output-on-failure
fi
