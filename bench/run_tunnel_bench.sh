#!/usr/bin/env bash
# Builds and runs the tunnel and crypto benchmarks one after another (never in parallel:
# the figures are CPU-bound and the machine is small). Extra arguments go to tunnel_bench,
# e.g. --sections bulk,upload --bulk-mib 256 --repeat 1 --rows engine,quic,ss (engine: striped TCP
# tier, quic: QUIC tier; each runs alone with its own relay)
set -euo pipefail

SRC_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A separate build tree, so turning benchmarks on never changes the shared one.
BUILD_DIR="${BUILD_DIR:-/tmp/corvane-bench-build}"

# SKIP_BUILD=1 measures the binaries already in BUILD_DIR (e.g. while the tree is mid-change).
if [ "${SKIP_BUILD:-0}" != 1 ]; then
    cmake -S "$SRC_DIR" -B "$BUILD_DIR" -G Ninja -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON >/dev/null
    ninja -C "$BUILD_DIR" tunnel_bench crypto_bench corvane-relay >/dev/null
fi

command -v ss-server >/dev/null && command -v ss-local >/dev/null ||
    echo "warning: ss-server/ss-local not found; the shadowsocks rows will say so"
command -v certtool >/dev/null || command -v openssl >/dev/null ||
    echo "warning: neither certtool nor openssl found; the QUIC rows will say so"

echo "## Machine"
echo
echo "- CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores"
echo "- kernel: $(uname -r)"
echo "- distro: $(. /etc/os-release && echo "$PRETTY_NAME")"
echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "- commit: $(git -C "$SRC_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$SRC_DIR" status --porcelain 2>/dev/null | grep -q . && echo ' (working tree has local changes)')"
echo "- shadowsocks-libev: $(ss-local -h 2>&1 | grep -m1 -o 'shadowsocks-libev [0-9.]*' || echo absent)"
echo "- load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

echo "## crypto_bench"
echo
"$BUILD_DIR/bin/crypto_bench" --benchmark_color=false 2>&1
echo

echo "## tunnel_bench"
echo
# Engine log lines go to standard error; keep them out of the tables.
"$BUILD_DIR/bin/tunnel_bench" "$@" 2>"${TUNNEL_BENCH_STDERR:-/tmp/tunnel_bench.stderr}"
echo
echo "- load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
