#!/usr/bin/env bash
# Configures and builds into build/ (RelWithDebInfo, tests and benchmarks included).
# Arguments name ninja targets to build; none builds everything.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CORVANE_CMAKE_ARGS:-} >/dev/null
ninja -C build "$@"
