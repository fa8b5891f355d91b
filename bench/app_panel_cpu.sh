#!/usr/bin/env bash
# The tray app's CPU under Xvfb with a real tray host: panel open and idle (disconnected, nothing
# moving), panel open while connected (the flow dot on the winner's arc moves), and panel closed
# while connected; a connect animation is timed on its own. Beside it, the engine alone in the CLI.
# Usage: bench/app_panel_cpu.sh [SECONDS]   (default 30 per row; needs Xvfb, trayer, xdotool)
SECS="${1:-30}"
source "$(dirname "$0")/lib.sh" panelcpu
for n in $(seq 140 180); do [ -e "/tmp/.X11-unix/X$n" ] || { D=$n; break; }; done
Xvfb ":$D" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & PIDS+=($!)
export DISPLAY=":$D" DBUS_SESSION_BUS_ADDRESS=disabled:
sleep 1
trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 & PIDS+=($!)
echo "tok-$$" > "$STATE/token"
RELAY=$(free_port); SERVICE=$(free_port)
build/bin/corvane-relay --listen "127.0.0.1:$RELAY" --tokens-file "$STATE/token" --allow-private-targets 2>/dev/null & PIDS+=($!)
echo "{\"pops\":[{\"id\":\"euc1\",\"label\":\"Europe\",\"region\":\"Frankfurt\",\"host\":\"127.0.0.1:$RELAY\"}]}" > "$STATE/pops.json"
echo "{\"listen\":\"127.0.0.1:$SERVICE\",\"pops_file\":\"$STATE/pops.json\"}" > "$STATE/service.json"
build/bin/corvane-service --config "$STATE/service.json" 2>/dev/null & PIDS+=($!)
sleep 1
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
row() {  # name secs pid
  local c0 c1 t0 t1
  t0=$(date +%s.%N); c0=$(cpu_ticks "$3"); sleep "$2"; t1=$(date +%s.%N); c1=$(cpu_ticks "$3")
  python3 -c "w=$t1-$t0; c=($c1-$c0)/$hz; print(f'| $1 | {w:.1f} | {c:.2f} | {100*c/w:.2f} % | $(awk '/^VmRSS/ {print $2}' /proc/$3/status) |')"
}
app() {  # args...
  CORVANE_TOKEN="$(cat "$STATE/token")" CORVANE_API_BASE="http://127.0.0.1:$SERVICE" CORVANE_NETWORKSETUP=/bin/true \
    CORVANE_SOCKS_PORT=$(free_port) CORVANE_HTTP_PORT=$(free_port) XDG_CONFIG_HOME="$STATE/cfg" CORVANE_TOKEN_STORE=file \
    build/bin/corvane-app "$@" 2>"$STATE/app.log" &
  APP=$!; PIDS+=($APP)
}
echo "| app state | wall s | CPU s | share of one core | RSS KiB |"
echo "|---|---|---|---|---|"
app --show-panel; sleep 4
row "panel open, disconnected (nothing moving)" "$SECS" "$APP"
kill -TERM "$APP"; wait "$APP" 2>/dev/null || true
app --show-panel --connect; sleep 0.3
row "panel open, connect animation (first 1.5 s)" 1.5 "$APP"
sleep 3
row "panel open, connected (flow dot moving)" "$SECS" "$APP"
kill -TERM "$APP"; wait "$APP" 2>/dev/null || true
app --connect; sleep 5
row "panel closed, connected" "$SECS" "$APP"
kill -TERM "$APP"; wait "$APP" 2>/dev/null || true
CORVANE_TOKEN="$(cat "$STATE/token")" build/bin/corvane run --server "127.0.0.1:$RELAY" --socks-port "$(free_port)" \
  --http-port "$(free_port)" >/dev/null 2>&1 &
CLI=$!; PIDS+=($CLI); sleep 3
row "reference: corvane run (engine alone)" "$SECS" "$CLI"
