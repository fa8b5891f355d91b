#!/usr/bin/env bash
# Installs what is missing, builds, then runs a local relay and the engine against it.
# Try it from another terminal with the curl lines printed below; Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh corvane corvane-relay corvane_client

RELAY_PORT="${CORVANE_RELAY_PORT:-8443}"
STATE="$(mktemp -d /tmp/corvane-run-XXXXXX)"
chmod 700 "$STATE"
umask 077
# A fresh random access token, readable only by this user.
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$STATE/token"
chmod 600 "$STATE/token"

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
export CORVANE_RELAY_SERVER_NAME=relay.local
export CORVANE_RELAY_CA_FILE="$STATE/ca.pem"

build/bin/corvane-relay --listen "127.0.0.1:$RELAY_PORT" --tokens-file "$STATE/token" \
  --cert "$STATE/relay.pem" --key "$STATE/relay.key" &
RELAY_PID=$!
cleanup() {
  kill "$RELAY_PID" 2>/dev/null || true
  wait "$RELAY_PID" 2>/dev/null || true
  rm -rf "$STATE"
}
trap cleanup EXIT INT TERM

cat <<MSG

Relay on 127.0.0.1:$RELAY_PORT (TCP carriers and QUIC), engine proxies on 127.0.0.1:1080 (SOCKS5) and 127.0.0.1:8080 (HTTP).
Try, from another terminal:
  curl --socks5-hostname 127.0.0.1:1080 https://example.com/
  curl -x http://127.0.0.1:8080 https://example.com/
  curl -x http://127.0.0.1:8080 http://example.com/
Ctrl-C stops the engine and the relay.

MSG
build/bin/corvane run --server "127.0.0.1:$RELAY_PORT" --token-file "$STATE/token" --carriers 4 \
  --socks-port 1080 --http-port 8080
