#!/usr/bin/env bash
# The app connected and idle (headless, no panel) beside the engine alone in the CLI: CPU share
# of one core over a minute of wall time, and resident memory. Both run against the same local
# relay; the app also polls its statistics every second and samples every 30 s through a local
# service. Usage: bench/app_idle.sh [SECONDS]   (default 60; builds what it runs)
SECS="${1:-60}"
source "$(dirname "$0")/lib.sh" idle

head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$STATE/token"
RELAY=$(free_port); SERVICE=$(free_port)
build/bin/corvane-relay --listen "127.0.0.1:$RELAY" --tokens-file "$STATE/token" --allow-private-targets 2>/dev/null &
PIDS+=($!)
echo "{\"pops\":[{\"id\":\"l\",\"label\":\"Local\",\"region\":\"Here\",\"host\":\"127.0.0.1:$RELAY\"}]}" > "$STATE/pops.json"
echo "{\"listen\":\"127.0.0.1:$SERVICE\",\"pops_file\":\"$STATE/pops.json\"}" > "$STATE/service.json"
build/bin/corvane-service --config "$STATE/service.json" 2>/dev/null &
PIDS+=($!)
sleep 1

# /proc/PID/stat fields 14 and 15: user and system time in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
measure() {  # name pid
  sleep 5  # settle after connecting
  local t0 c0 t1 c1 hz
  hz=$(getconf CLK_TCK)
  t0=$(date +%s.%N); c0=$(cpu_ticks "$2")
  sleep "$SECS"
  t1=$(date +%s.%N); c1=$(cpu_ticks "$2")
  python3 -c "import sys; w=$t1-$t0; c=($c1-$c0)/$hz; print(f'| $1 | {w:.0f} | {c:.2f} | {100*c/w:.3f} % | $(rss_kib "$2") |')"
}

echo "| process | wall s | CPU s | share of one core | RSS KiB |"
echo "|---|---|---|---|---|"
XDG_CONFIG_HOME="$STATE/app" HOME="$STATE" CORVANE_TOKEN_STORE=file DBUS_SESSION_BUS_ADDRESS=disabled: \
  CORVANE_API_BASE="http://127.0.0.1:$SERVICE" CORVANE_NETWORKSETUP=/bin/true \
  CORVANE_SOCKS_PORT=$(free_port) CORVANE_HTTP_PORT=$(free_port) \
  build/bin/corvane-app --headless --connect --token-file "$STATE/token" 2>"$STATE/app.log" &
APP=$!; PIDS+=($APP)
measure "corvane-app --headless (connected, idle)" "$APP"
kill -TERM "$APP"; wait "$APP" 2>/dev/null || true

CORVANE_TOKEN=$(cat "$STATE/token") build/bin/corvane run --server "127.0.0.1:$RELAY" \
  --socks-port "$(free_port)" --http-port "$(free_port)" >/dev/null 2>&1 &
CLI=$!; PIDS+=($CLI)
measure "corvane run (engine alone, reference)" "$CLI"
