#!/usr/bin/env bash
# A local test fleet on loopback only: a private PostgreSQL cluster, two service instances
# sharing it behind HAProxy
# (TLS on 127.0.0.10:8443 for the app and the relays' heartbeats, plain HTTP on
# 127.0.0.10:8080 for measuring), and four relays on 127.0.0.11-14 sharing a fleet key (they
# may reach loopback targets). The last lines are `export` lines to eval.
#
#   scripts/fleet.sh [--dir DIR]          start (DIR default: a new temporary folder)
#   scripts/fleet.sh --stop [--dir DIR]   end exactly what that start began
#
# Binaries come from $CORVANE_BIN_DIR (default build/bin).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
bin="${CORVANE_BIN_DIR:-$here/build/bin}"
dir=""
stop=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir="$2"; shift 2 ;;
    --stop) stop=1; shift ;;
    *) echo "usage: $0 [--stop] [--dir DIR]" >&2; exit 2 ;;
  esac
done

pgbin=/usr/lib/postgresql/15/bin
# The server refuses to run as root.
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

if [ "$stop" = 1 ]; then
  [ -n "$dir" ] || dir="$(cat "${TMPDIR:-/tmp}/corvane-fleet.last" 2>/dev/null || true)"
  [ -f "$dir/pids" ] || { echo "fleet.sh: no fleet started in '$dir'" >&2; exit 1; }
  # Relays first (their draining heartbeat reaches the services), then the rest.
  tac "$dir/pids" | while read -r name pid; do
    if [ "$name" = postgres ]; then
      as_pg "$pgbin/pg_ctl" -D "$dir/pg" -m fast -w stop > /dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    else
      kill "$pid" 2>/dev/null || true
    fi
  done
  for _ in $(seq 1 50); do
    alive=0
    while read -r name pid; do kill -0 "$pid" 2>/dev/null && alive=1; done < "$dir/pids"
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  rm -f "$dir/pids"
  echo "fleet.sh: stopped the fleet in $dir" >&2
  exit 0
fi

for b in corvane-service corvane-relay corvane-admin; do
  [ -x "$bin/$b" ] || { echo "fleet.sh: $bin/$b not built (set CORVANE_BIN_DIR)" >&2; exit 1; }
done
command -v haproxy >/dev/null || { echo "fleet.sh: haproxy missing (scripts/setup.sh installs it)" >&2; exit 1; }
[ -x "$pgbin/initdb" ] || { echo "fleet.sh: postgresql 15 missing (scripts/setup.sh installs it)" >&2; exit 1; }

[ -n "$dir" ] || dir="$(mktemp -d "${TMPDIR:-/tmp}/corvane-fleet.XXXXXX")"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
[ ! -f "$dir/pids" ] || { echo "fleet.sh: a fleet already runs in $dir (--stop first)" >&2; exit 1; }
echo "$dir" > "${TMPDIR:-/tmp}/corvane-fleet.last"
: > "$dir/pids"
started() { echo "$1 $2" >> "$dir/pids"; }
log() { echo "fleet.sh: $*" >&2; }

# Waits up to 20 s for a TCP port to accept.
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  log "nothing listens on $1:$2 (see $dir/*.log)"
  return 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A private CA, a certificate for the API front and one for the relays' QUIC side.
if [ ! -f "$dir/ca.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=Corvane test fleet CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  for name in api relay; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$name" \
      -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.10,IP:127.0.0.11,IP:127.0.0.12,IP:127.0.0.13,IP:127.0.0.14,DNS:localhost\n' > "$dir/$name.ext"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 30 \
      -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
  done
  cat "$dir/api.pem" "$dir/api.key" > "$dir/api.combined.pem"
  chmod 600 "$dir"/*.key "$dir/api.combined.pem"
fi

# The store: a private cluster on a loopback port.
pgport=$(free_port)
if [ ! -d "$dir/pg" ]; then
  mkdir -p "$dir/pg"
  [ "$(id -u)" != 0 ] || chown postgres "$dir/pg" "$dir"
  as_pg "$pgbin/initdb" -D "$dir/pg" -U postgres --auth=trust -E UTF8 > "$dir/initdb.log" 2>&1
fi
as_pg "$pgbin/pg_ctl" -D "$dir/pg" -l "$dir/postgres.log" -w -t 60 \
  -o "-h 127.0.0.1 -p $pgport -k $dir/pg" start > /dev/null
started postgres "$(head -1 "$dir/pg/postmaster.pid")"
store="postgresql://postgres@127.0.0.1:$pgport/postgres"

# The services' configuration: one store, shared; paths relative to it.
echo '{"pops":[{"id":"static","label":"Static","region":"Static","host":"127.0.0.11:8443"}]}' > "$dir/pops.json"
write_config() {  # PORT METRICS_PORT FILE
  cat > "$3" <<EOF
{"pops_file": "pops.json", "listen": "127.0.0.1:$1", "trusted_proxies": ["127.0.0.1"],
 "metrics_listen": "127.0.0.1:$2",
 "fleet": {"store": "$store", "fleet_keys": "fleet.keys", "feed_key": "feed.key"}}
EOF
}
svc1=$(free_port); svc2=$(free_port); m1=$(free_port); m2=$(free_port)
write_config "$svc1" "$m1" "$dir/service1.json"
write_config "$svc2" "$m2" "$dir/service2.json"
admin() { "$bin/corvane-admin" --config "$dir/service1.json" "$@"; }
[ -f "$dir/feed.key" ] || admin feed-key init > /dev/null
[ -f "$dir/fleet.keys" ] || admin fleet-key rotate > /dev/null

for i in 1 2; do
  "$bin/corvane-service" --config "$dir/service$i.json" > "$dir/service$i.log" 2>&1 &
  started "service$i" $!
done
wait_port 127.0.0.1 "$svc1"
wait_port 127.0.0.1 "$svc2"

cat > "$dir/haproxy.cfg" <<EOF
global
  maxconn 4000
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  option forwardfor
frontend api
  bind 127.0.0.10:8443 ssl crt $dir/api.combined.pem
  default_backend services
frontend relays
  bind 127.0.0.10:8080
  default_backend services
backend services
  balance roundrobin
  option httpchk GET /v1/health
  server s1 127.0.0.1:$svc1 check inter 1s
  server s2 127.0.0.1:$svc2 check inter 1s
EOF
haproxy -f "$dir/haproxy.cfg" -db > "$dir/haproxy.log" 2>&1 &
started haproxy $!
wait_port 127.0.0.10 8443
wait_port 127.0.0.10 8080

for i in 1 2 3 4; do
  addr="127.0.0.1$i"
  [ -f "$dir/relay$i.id" ] || admin relay keygen --out "$dir/relay$i.id" > /dev/null
  admin relay add --id "relay$i" --region "Region$(( (i + 1) / 2 ))" --host "$addr:8443" \
    --public-key "$dir/relay$i.id.pub" > /dev/null
  "$bin/corvane-relay" --listen "$addr:8443" --allow-private-targets --fleet-key-file "$dir/fleet.keys" \
    --cert "$dir/relay.pem" --key "$dir/relay.key" \
    --service https://127.0.0.10:8443 --service-ca-file "$dir/ca.pem" --relay-id "relay$i" --region "Region$(( (i + 1) / 2 ))" \
    --identity-key-file "$dir/relay$i.id" --feed-key-file "$dir/feed.key.pub" \
    --feed-copy-file "$dir/relay$i.revocations" --metrics-listen "127.0.0.1$i:9100" > "$dir/relay$i.log" 2>&1 &
  started "relay$i" $!
done
for i in 1 2 3 4; do wait_port "127.0.0.1$i" 8443; done

log "fleet up in $dir; stop it with: scripts/fleet.sh --stop --dir $dir"
echo "export CORVANE_API_BASE=https://127.0.0.10:8443"
echo "export CORVANE_API_CA_FILE=$dir/ca.pem"
echo "export CORVANE_RELAY_CA_FILE=$dir/ca.pem"
echo "export CORVANE_ADMIN_CONFIG=$dir/service1.json"
