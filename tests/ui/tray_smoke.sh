#!/usr/bin/env bash
# End to end on a real X server with a real tray host: the icon docks, a click opens the panel, a
# click on the globe connects through a local relay and service, a proxied curl works, and Quit
# turns the proxy settings off and ends the process. Exit 77 (skipped) when a tool is missing.
# Usage: tray_smoke.sh BIN_DIR
set -euo pipefail
BIN="$1"
for tool in Xvfb trayer xdotool curl; do command -v "$tool" >/dev/null || { echo "skip: no $tool"; exit 77; }; done
STATE="$(mktemp -d /tmp/corvane-smoke-XXXXXX)"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$STATE"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- app log"; cat "$STATE/app.log" 2>/dev/null || true; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # seconds, command...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# A display of our own and a tray host on it.
for n in $(seq 90 130); do [ -e "/tmp/.X11-unix/X$n" ] || { DISPLAY_NUM=$n; break; }; done
Xvfb ":$DISPLAY_NUM" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & PIDS+=($!)
export DISPLAY=":$DISPLAY_NUM" DBUS_SESSION_BUS_ADDRESS=disabled:
wait_for 10 xdotool getdisplaygeometry || fail "Xvfb did not start"
trayer --edge top --align right --widthtype request --height 24 --SetDockType true >/dev/null 2>&1 & PIDS+=($!)
sleep 1

# Relay, service naming it, and a networksetup stand-in that records what the app asks of it.
echo "smoke-token-$$" > "$STATE/token"
RELAY=$(free_port); SERVICE=$(free_port)
"$BIN/corvane-relay" --listen "127.0.0.1:$RELAY" --tokens-file "$STATE/token" --allow-private-targets \
  >"$STATE/relay.log" 2>&1 & PIDS+=($!)
echo "{\"pops\":[{\"id\":\"l\",\"label\":\"Local\",\"region\":\"Here\",\"host\":\"127.0.0.1:$RELAY\"}]}" > "$STATE/pops.json"
echo "{\"listen\":\"127.0.0.1:$SERVICE\",\"pops_file\":\"$STATE/pops.json\",\"version\":\"0.0.1\"}" > "$STATE/service.json"
"$BIN/corvane-service" --config "$STATE/service.json" >"$STATE/service.log" 2>&1 & PIDS+=($!)
cat > "$STATE/networksetup" <<'TOOL'
#!/bin/sh
case "$1" in -listallnetworkservices) echo Wi-Fi; exit 0;; -get*) echo "Enabled: No"; exit 0;; esac
echo "$*" >> "$(dirname "$0")/calls"
TOOL
chmod +x "$STATE/networksetup"
HTTP_PORT=$(free_port)
CORVANE_API_BASE="http://127.0.0.1:$SERVICE" \
  CORVANE_NETWORKSETUP="$STATE/networksetup" CORVANE_SOCKS_PORT=$(free_port) CORVANE_HTTP_PORT=$HTTP_PORT \
  XDG_CONFIG_HOME="$STATE/config" CORVANE_TOKEN_STORE=file \
  "$BIN/corvane-app" --token-file "$STATE/token" >"$STATE/app.log" 2>&1 &
APP=$!; PIDS+=($APP)

# The icon docks in the tray: a small window of ours inside trayer. Generous deadlines: a
# loaded CI machine took more than 10 s.
docked_icon() {
  for _ in $(seq 600); do
    for w in $(xdotool search --classname corvane-app 2>/dev/null); do
      eval "$(xdotool getwindowgeometry --shell "$w")"
      if [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ] && [ "$Y" -lt 40 ]; then echo "$w"; return 0; fi
    done
    sleep 0.1
  done
  return 1
}
# A click on the icon opens the panel under it; prints the panel's window.
open_panel() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  for _ in $(seq 300); do
    p=$(xdotool search --onlyvisible --name "Corvane WiFi" 2>/dev/null | head -1) && [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.1
  done
  return 1
}
icon=$(docked_icon) || fail "the tray icon did not dock"
panel=$(open_panel "$icon") || fail "the panel did not open"
eval "$(xdotool getwindowgeometry --shell "$panel")"
PX=$X; PY=$Y; PW=$WIDTH; PH=$HEIGHT
[ "$PY" -ge 20 ] || fail "the panel is not under the tray ($PX,$PY)"

# A click on the globe connects (header 46 + margins; the globe widget is 200 high).
xdotool mousemove $((PX + PW / 2)) $((PY + 6 + 46 + 4 + 100)) click 1
# Connected is what a program sees: the desktop proxy set (the tool's record) and a page through it.
proxied() { curl -sf -x "http://127.0.0.1:$HTTP_PORT" "http://127.0.0.1:$SERVICE/v1/pops" | grep -q '"pops"'; }
wait_for 60 proxied || fail "no page through the tunnel after the globe click"
wait_for 30 grep -q -- "-setsecurewebproxystate Wi-Fi on" "$STATE/calls" || fail "the system proxy was not set"
command -v import >/dev/null && import -window root "${SMOKE_SCREENSHOT:-/dev/null}" 2>/dev/null || true

# Quit (footer, right end) turns the proxy off and ends the process.
eval "$(xdotool getwindowgeometry --shell "$panel")"
xdotool mousemove $((X + WIDTH - 30)) $((Y + HEIGHT - 18)) click 1
for _ in $(seq 300); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP" 2>/dev/null && fail "the app did not exit after Quit"
wait "$APP" || fail "the app exited with an error"
tail -1 "$STATE/calls" | grep -q -- "-setproxybypassdomains Wi-Fi \*.local 169.254/16" || fail "proxy not restored: $(cat "$STATE/calls")"

# A wrong token, as a new user might paste it: with the panel closed a notification says the
# relay refused it (a stand-in notification daemon on a private session bus records it); opened,
# the panel shows the error in red, measured from the screen.
if [ -x /usr/bin/python3 ] && /usr/bin/python3 -c "import gi" 2>/dev/null && command -v dbus-daemon >/dev/null \
   && command -v convert >/dev/null; then
  BUS="unix:path=$STATE/bus"
  dbus-daemon --session --address="$BUS" --nofork --nopidfile >/dev/null 2>&1 & PIDS+=($!)
  wait_for 10 test -S "$STATE/bus" || fail "no private session bus"
  DBUS_SESSION_BUS_ADDRESS="$BUS" /usr/bin/python3 "$(dirname "$0")/fake_notifications.py" "$STATE/notes" & PIDS+=($!)
  wait_for 20 env DBUS_SESSION_BUS_ADDRESS="$BUS" dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner string:org.freedesktop.Notifications \
    || fail "the notification stand-in did not start"
  echo "not-the-token" > "$STATE/wrong-token"
  DBUS_SESSION_BUS_ADDRESS="$BUS" CORVANE_API_BASE="http://127.0.0.1:$SERVICE" \
    CORVANE_NETWORKSETUP="$STATE/networksetup" CORVANE_SOCKS_PORT=$(free_port) CORVANE_HTTP_PORT=$(free_port) \
    XDG_CONFIG_HOME="$STATE/config2" CORVANE_TOKEN_STORE=file \
    "$BIN/corvane-app" --connect --token-file "$STATE/wrong-token" >"$STATE/app.log" 2>&1 &
  APP=$!; PIDS+=($APP)
  wait_for 60 grep -q "Access token not accepted" "$STATE/notes" || fail "no notification for the refused token"
  icon=$(docked_icon) || fail "the tray icon did not dock (second run)"
  panel=$(open_panel "$icon") || fail "the panel did not open (second run)"
  # The panel draws its error line once it has painted: screenshots until it shows, 30 s at most.
  red=0
  for _ in $(seq 60); do
    import -window "$panel" "$STATE/refused.png" 2>/dev/null || fail "no screenshot of the panel"
    red=$(convert "$STATE/refused.png" -fuzz 15% -fill black +opaque "rgb(255,69,58)" -fill white -opaque "rgb(255,69,58)" \
          -format "%[fx:int(mean*w*h)]" info:)
    [ "$red" -gt 150 ] && break
    sleep 0.5
  done
  [ "$red" -gt 150 ] || fail "no red error line on the panel ($red px)"
  [ -n "${SMOKE_REFUSED_SCREENSHOT:-}" ] && cp "$STATE/refused.png" "$SMOKE_REFUSED_SCREENSHOT"
  kill "$APP"; wait "$APP" 2>/dev/null || true
  echo "tray smoke: refused token notified ($(cut -f1 "$STATE/notes" | head -1)) and shown in red ($red px)"
fi
echo "tray smoke: icon docked, panel opened, connected, curl through the proxy, quit restored the proxy"
