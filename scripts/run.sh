#!/usr/bin/env bash
# Installs what is missing, builds, then runs a local relay, the local service that names it,
# and the app (controller and engine) connected through them. Try it from another terminal with
# the curl lines printed below; Ctrl-C restores the proxy settings and stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh corvane corvane-relay corvane_client corvane-service corvane-app

RELAY_PORT="${CORVANE_RELAY_PORT:-8443}"
SERVICE_PORT="${CORVANE_SERVICE_PORT:-9443}"
STATE="$(mktemp -d /tmp/corvane-run-XXXXXX)"
chmod 700 "$STATE"
umask 077
# A fresh random access token, in a file readable only by this user.
build/bin/corvane-relay --new-token --tokens-file "$STATE/token" >/dev/null

# A throw-away CA and a certificate for the relay's QUIC side; the engine trusts that CA
# (and the name) through its environment overrides, for this run only.
cat > "$STATE/ca.tmpl" <<TMPL
cn = "corvane local CA"
ca
cert_signing_key
expiration_days = 2
TMPL
cat > "$STATE/relay.tmpl" <<TMPL
cn = "relay.local"
dns_name = "relay.local"
tls_www_server
signing_key
expiration_days = 2
TMPL
certtool --generate-privkey --key-type=ecdsa --outfile "$STATE/ca.key" 2>/dev/null
certtool --generate-self-signed --load-privkey "$STATE/ca.key" --template "$STATE/ca.tmpl" \
  --outfile "$STATE/ca.pem" 2>/dev/null
certtool --generate-privkey --key-type=ecdsa --outfile "$STATE/relay.key" 2>/dev/null
certtool --generate-certificate --load-privkey "$STATE/relay.key" --load-ca-certificate "$STATE/ca.pem" \
  --load-ca-privkey "$STATE/ca.key" --template "$STATE/relay.tmpl" --outfile "$STATE/relay.pem" 2>/dev/null
cat > "$STATE/service.tmpl" <<TMPL
cn = "localhost"
dns_name = "localhost"
ip_address = "127.0.0.1"
tls_www_server
signing_key
expiration_days = 2
TMPL
certtool --generate-privkey --key-type=ecdsa --outfile "$STATE/service.key" 2>/dev/null
certtool --generate-certificate --load-privkey "$STATE/service.key" --load-ca-certificate "$STATE/ca.pem" \
  --load-ca-privkey "$STATE/ca.key" --template "$STATE/service.tmpl" --outfile "$STATE/service.pem" 2>/dev/null
export CORVANE_RELAY_SERVER_NAME=relay.local
export CORVANE_RELAY_CA_FILE="$STATE/ca.pem"

# The relay listens on loopback only, so it may reach local targets too.
build/bin/corvane-relay --listen "127.0.0.1:$RELAY_PORT" --tokens-file "$STATE/token" \
  --cert "$STATE/relay.pem" --key "$STATE/relay.key" --allow-private-targets &
RELAY_PID=$!

# The service names the local relay as the only relay.
cat > "$STATE/pops.json" <<JSON
{"pops": [{"id": "local", "label": "Local", "region": "This machine", "host": "127.0.0.1:$RELAY_PORT"}]}
JSON
cat > "$STATE/service.json" <<JSON
{"version": "0.4.0", "listen": "127.0.0.1:$SERVICE_PORT", "pops_file": "$STATE/pops.json", "flight_probes": []}
JSON
build/bin/corvane-service --config "$STATE/service.json" --cert "$STATE/service.pem" --key "$STATE/service.key" &
SERVICE_PID=$!
export CORVANE_API_BASE="https://localhost:$SERVICE_PORT" CORVANE_API_CA_FILE="$STATE/ca.pem"

APP_PID=""
cleanup() {
  # The app first: it turns the proxy settings off before it exits.
  if [ -n "$APP_PID" ]; then kill -TERM "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; fi
  kill "$SERVICE_PID" "$RELAY_PID" 2>/dev/null || true
  wait "$SERVICE_PID" "$RELAY_PID" 2>/dev/null || true
  rm -rf "$STATE"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

cat <<MSG

Relay on 127.0.0.1:$RELAY_PORT (TCP carriers and QUIC), service on https://localhost:$SERVICE_PORT,
and the app connecting through them: proxies on 127.0.0.1:1080 (SOCKS5) and 127.0.0.1:8080 (HTTP).
Try, from another terminal:
  curl -x http://127.0.0.1:8080 --cacert $STATE/ca.pem https://localhost:$SERVICE_PORT/v1/pops
  curl --socks5-hostname 127.0.0.1:1080 https://example.com/     (with internet access)
Ctrl-C restores the proxy settings and stops the app, the service and the relay.

MSG
# With a display: the tray icon and its panel (the panel as a window when no tray host runs).
# Without one: the controller headless, one log line per change of state. Its settings and the
# demo token stay in the throw-away folder, away from the user's own.
MODE=(--headless)
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then MODE=(--show-panel); fi
XDG_CONFIG_HOME="$STATE/config" CORVANE_TOKEN_STORE=file \
  build/bin/corvane-app "${MODE[@]}" --connect --token-file "$STATE/token" &
APP_PID=$!
wait "$APP_PID"
