#!/usr/bin/env bash
# Six-file HTTPS bursts over the emulated cabin link: direct, our striped and QUIC tiers,
# and peer tunnels (ssh -D, shadowsocks-libev, kcptun + shadowsocks), each with a 20 MiB
# download and, with --pageloads, page loads in headless Chromium (pageload/README.md).
# Writes RESULTS-<profile>.md, data-<profile>.tsv and burst-<profile>.png here.
# Run as root from a built tree (scripts/build.sh first).
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
COMMAND_LINE="bench/inflight/run.sh $*"

PROFILES="geo,atg,leo,ground"
REPS=3
BIN_DIR="$ROOT/build/bin"
OUT_DIR="$HERE"
ROWS="all"
BURST_MAX=60
DL_MAX=60
CABIN="ifl-cabin"
GROUND="ifl-ground"
SEED=""
INSTALL=1
PAGELOADS=0
PAGE_MAX=120
PAGE_NETLOG=0

usage() {
  cat <<USAGE
usage: bench/inflight/run.sh [--profiles geo,atg,leo,ground] [--reps N] [options]

  --profiles LIST     link profiles to run, comma-separated (default $PROFILES)
  --reps N            bursts per row (default $REPS)
  --rows LIST         rows to run (default all): direct-cubic, ssh-cubic, ss-cubic, kcp-cubic,
                      ours-tcp1, ours-tcp4, ours-tcp8, ours-quic, ours-quic-nofec (relay --no-fec),
                      direct-bbr, ssh-bbr, ss-bbr, kcp-bbr
  --bin DIR           where corvane, corvane-relay and linkem are (default build/bin)
  --out DIR           where results go (default bench/inflight)
  --burst-max S       curl --max-time of each burst fetch (default $BURST_MAX)
  --download-max S    cap of the 20 MiB download; throughput counts the bytes that arrived (default $DL_MAX)
  --seed N            linkem random seed (default: random, printed)
  --cabin NS, --ground NS   namespace names (default $CABIN, $GROUND)
  --no-install        do not apt-get install missing tools
  --quic-trace        engine and relay log their QUIC congestion state every 100 ms
                      (CORVANE_QUIC_TRACE=1; lines "quic trace ..." in logs/<profile>-ours-quic-*.log)
  --pageloads N       after each row's download, N page loads in headless Chromium through the
                      row's proxy (directly for direct rows), each in a fresh browser context
                      (default 0: none; needs chromium and openssl)
  --pageload-max S    seconds one page load may take before it counts as failed (default $PAGE_MAX)
  --pageload-netlog   keep the browser's network log per row (logs/<profile>-<row>-netlog.json) and
                      record where it connected (a "pagenet" line in the TSV)
USAGE
}

while [[ $# -gt 0 ]]; do
  case "$1" in
    --profiles) PROFILES="$2"; shift 2 ;;
    --reps) REPS="$2"; shift 2 ;;
    --rows) ROWS="$2"; shift 2 ;;
    --bin) BIN_DIR="$(cd "$2" && pwd)"; shift 2 ;;
    --out) mkdir -p "$2"; OUT_DIR="$(cd "$2" && pwd)"; shift 2 ;;
    --burst-max) BURST_MAX="$2"; shift 2 ;;
    --download-max) DL_MAX="$2"; shift 2 ;;
    --seed) SEED="$2"; shift 2 ;;
    --cabin) CABIN="$2"; shift 2 ;;
    --ground) GROUND="$2"; shift 2 ;;
    --no-install) INSTALL=0; shift ;;
    --quic-trace) export CORVANE_QUIC_TRACE=1; shift ;;
    --pageloads) PAGELOADS="$2"; shift 2 ;;
    --pageload-max) PAGE_MAX="$2"; shift 2 ;;
    --pageload-netlog) PAGE_NETLOG=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ $(id -u) == 0 ]] || { echo "run.sh: needs root (namespaces, TUN, sysctl)" >&2; exit 1; }
[[ $REPS =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --reps wants a positive integer" >&2; exit 2; }
[[ $PAGELOADS =~ ^[0-9]+$ ]] || { echo "run.sh: --pageloads wants a whole number" >&2; exit 2; }
# Whole or decimal seconds above 0, and at most $2 when given.
secs_ok() { [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk -v s="$1" -v m="${2:-0}" 'BEGIN { exit !(s > 0 && (m == 0 || s <= m)) }'; }
# The engine's burst takes at most 600 s.
secs_ok "$BURST_MAX" 600 || { echo "run.sh: --burst-max wants seconds above 0 and at most 600" >&2; exit 2; }
secs_ok "$PAGE_MAX" || { echo "run.sh: --pageload-max wants seconds above 0" >&2; exit 2; }

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# ---------------------------------------------------------------- setup: tools
# Debian packages: nginx-light (or nginx), kcptun, openssh-server, openssh-client,
# shadowsocks-libev, gnuplot-nox, gnutls-bin (certtool), curl.
need_pkgs=()
need() { command -v "$1" >/dev/null 2>&1 || [[ -x $1 ]] || need_pkgs+=("$2"); }
need nginx nginx-light
need kcptun-server kcptun
need /usr/sbin/sshd openssh-server
need ssh openssh-client
need ss-server shadowsocks-libev
need gnuplot gnuplot-nox
need certtool gnutls-bin
need curl curl
need python3 python3
if ((PAGELOADS > 0)); then
  need chromium chromium
  need openssl openssl
fi
if [[ ${#need_pkgs[@]} -gt 0 ]]; then
  if [[ $INSTALL == 1 ]]; then
    log "installing: ${need_pkgs[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_pkgs[@]}" >/dev/null
  else
    echo "run.sh: missing packages: ${need_pkgs[*]}" >&2; exit 1
  fi
fi
for b in corvane corvane-relay linkem; do
  [[ -x $BIN_DIR/$b ]] || { echo "run.sh: $BIN_DIR/$b missing; run scripts/build.sh first" >&2; exit 1; }
done
# Read whole: grep -q would stop reading early and, with pipefail, fail on the relay's SIGPIPE.
[[ $("$BIN_DIR/corvane-relay" --help 2>&1) == *--cert* ]] ||
  { echo "run.sh: $BIN_DIR/corvane-relay has no QUIC side (--cert); rebuild" >&2; exit 1; }

# ---------------------------------------------------------------- state and teardown
STATE="$(mktemp -d /tmp/corvane-inflight-XXXXXX)"
chmod 700 "$STATE"
mkdir -p "$STATE/log" "$STATE/bin" "$STATE/lib"
# A private copy, so a rebuild in the shared tree cannot swap binaries mid-run.
cp "$BIN_DIR/corvane" "$BIN_DIR/corvane-relay" "$BIN_DIR/linkem" "$STATE/bin/"
[[ -d $BIN_DIR/../lib ]] && cp -r "$BIN_DIR/../lib/." "$STATE/lib/"
CORVANE="$STATE/bin/corvane"
RELAY="$STATE/bin/corvane-relay"
LINKEM="$STATE/bin/linkem"

PIDS=()
LINKEM_PID=""
ORIGIN_PID=""
NETNS_HOSTS=""   # set once this run wrote /etc/netns/<ground>/hosts
LOG_PREFIX=""
ORIG_ALLOWED_CC="$(sysctl -n net.ipv4.tcp_allowed_congestion_control)"

stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stop_all() {
  local p
  for p in "${PIDS[@]}"; do stop_pid "$p"; done
  PIDS=()
}
link_down() {
  local ns p
  stop_all
  # Anything still inside our own namespaces was started by this script.
  for ns in "$CABIN" "$GROUND"; do
    if ip netns list | grep -qw "$ns"; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do [[ $p != "$LINKEM_PID" ]] && kill -KILL "$p" 2>/dev/null || true; done
    fi
  done
  if [[ -n $LINKEM_PID ]]; then stop_pid "$LINKEM_PID"; LINKEM_PID=""; fi
  "$LINKEM" down --cabin "$CABIN" --ground "$GROUND" >/dev/null 2>&1 || true
}
cleanup() {
  set +e
  link_down
  mkdir -p "$OUT_DIR/logs" && cp -r "$STATE/log/." "$OUT_DIR/logs/" 2>/dev/null
  if [[ -n $NETNS_HOSTS ]]; then rm -f "$NETNS_HOSTS"; rmdir "$(dirname "$NETNS_HOSTS")" /etc/netns 2>/dev/null; fi
  sysctl -qw net.ipv4.tcp_allowed_congestion_control="$ORIG_ALLOWED_CC"
  rm -rf "$STATE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a command in a namespace in the background; its pid goes to PIDS and LAST_PID.
start_bg() {
  local name=$1 ns=$2; shift 2
  ip netns exec "$ns" "$@" >"$STATE/log/$LOG_PREFIX$name.log" 2>&1 &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
}
wait_listen() {  # ns tcp|udp port seconds
  local ns=$1 proto=$2 port=$3 secs=${4:-10} i flag=-Hltn
  [[ $proto == udp ]] && flag=-Hlun
  for i in $(seq 1 $((secs * 10))); do
    [[ -n $(ip netns exec "$ns" ss $flag "sport = :$port" 2>/dev/null) ]] && return 0
    sleep 0.1
  done
  log "nothing listens on $proto/$port in $ns after ${secs}s"
  return 1
}

# The origin (burst or page set) outlives the rows, so it stays out of PIDS.
origin_up() {  # burst|page
  local conf=$STATE/nginx.conf saved=("${PIDS[@]}")
  [[ $1 == page ]] && conf=$PAGE_DIR/nginx.conf
  start_bg "nginx-$1" "$GROUND" nginx -c "$conf"
  ORIGIN_PID=$LAST_PID
  PIDS=("${saved[@]}")
  wait_listen "$GROUND" tcp $ORIGIN_PORT
}
origin_down() {
  [[ -n $ORIGIN_PID ]] && stop_pid "$ORIGIN_PID"
  ORIGIN_PID=""
}

# ---------------------------------------------------------------- throw-away material
CABIN_IP=10.77.0.1
GROUND_IP=10.77.0.2
ORIGIN_NAME=origin.test
ORIGIN_PORT=443
RELAY_PORT=7443
SSH_PORT=22
SS_PORT=8388
KCP_PORT=4000
FILES=(f2k f15k f60k f250k f1024k f3072k)
SIZES_KIB=(2 15 60 250 1024 3072)
BIG=f20m

mk_certs() {
  local d=$STATE/pki
  mkdir -p "$d"
  cat >"$d/ca.tmpl" <<TMPL
cn = "inflight bench CA"
ca
cert_signing_key
expiration_days = 2
TMPL
  cat >"$d/origin.tmpl" <<TMPL
cn = "$ORIGIN_NAME"
dns_name = "$ORIGIN_NAME"
ip_address = "$GROUND_IP"
tls_www_server
signing_key
encryption_key
expiration_days = 2
TMPL
  cat >"$d/relay.tmpl" <<TMPL
cn = "relay.local"
dns_name = "relay.local"
tls_www_server
signing_key
expiration_days = 2
TMPL
  certtool --generate-privkey --key-type=ecdsa --outfile "$d/ca.key" 2>/dev/null
  certtool --generate-self-signed --load-privkey "$d/ca.key" --template "$d/ca.tmpl" --outfile "$d/ca.pem" 2>/dev/null
  local n
  for n in origin relay; do
    certtool --generate-privkey --key-type=ecdsa --outfile "$d/$n.key" 2>/dev/null
    certtool --generate-certificate --load-privkey "$d/$n.key" --load-ca-certificate "$d/ca.pem" \
      --load-ca-privkey "$d/ca.key" --template "$d/$n.tmpl" --outfile "$d/$n.pem" 2>/dev/null
  done
}

mk_origin_files() {
  local d=$STATE/www i
  mkdir -p "$d"
  for i in "${!FILES[@]}"; do
    head -c $((SIZES_KIB[i] * 1024)) /dev/urandom >"$d/${FILES[$i]}"
  done
  head -c $((20 * 1024 * 1024)) /dev/urandom >"$d/$BIG"
  cat >"$STATE/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $STATE/nginx.pid;
error_log $STATE/log/nginx-error.log warn;
daemon off;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $STATE/nginx-tmp;
  proxy_temp_path $STATE/nginx-tmp;
  fastcgi_temp_path $STATE/nginx-tmp;
  uwsgi_temp_path $STATE/nginx-tmp;
  scgi_temp_path $STATE/nginx-tmp;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  server {
    listen $GROUND_IP:$ORIGIN_PORT ssl;
    server_name $ORIGIN_NAME;
    ssl_certificate $STATE/pki/origin.pem;
    ssl_certificate_key $STATE/pki/origin.key;
    ssl_protocols TLSv1.3;
    root $d;
  }
}
CONF
  mkdir -p "$STATE/nginx-tmp"
}

mk_ssh() {
  local d=$STATE/ssh
  mkdir -p "$d" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_ed25519"
  ssh-keygen -q -t ed25519 -N '' -f "$d/client_ed25519"
  cp "$d/client_ed25519.pub" "$d/authorized_keys"
  cat >"$d/sshd_config" <<CONF
Port $SSH_PORT
ListenAddress $GROUND_IP
HostKey $d/host_ed25519
PidFile $d/sshd.pid
AuthorizedKeysFile $d/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
Ciphers chacha20-poly1305@openssh.com
CONF
}

mk_ss() {
  SS_KEY="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  KCP_KEY="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$STATE/token"
  chmod 600 "$STATE/token"
  TOKEN="$(cat "$STATE/token")"
}

# The page set for --pageloads, served by its own nginx (HTTP/2; the burst origin stays on
# HTTP/1.1, and nginx sets HTTP/2 per address, so the two take turns on port 443).
PAGE_DIR=$STATE/pageload
mk_pageset() {
  python3 "$HERE/pageload/pageset.py" --out "$PAGE_DIR" --addr $GROUND_IP --port $ORIGIN_PORT \
    2>>"$STATE/log/pageset.log" || { cat "$STATE/log/pageset.log" >&2; return 1; }
  # The tunnels' servers in ground resolve the page's names: ip netns exec mounts this file
  # over /etc/hosts for everything started in that namespace.
  local f=/etc/netns/$GROUND/hosts
  [[ -e $f ]] && { echo "run.sh: $f exists and is not this run's; move it away first" >&2; return 1; }
  mkdir -p "/etc/netns/$GROUND"
  NETNS_HOSTS=$f
  { printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n'; cat "$PAGE_DIR/hosts"; } >"$f"
}

mk_certs
mk_origin_files
mk_ssh
mk_ss
((PAGELOADS > 0)) && mk_pageset

# ---------------------------------------------------------------- congestion control
cc_of() { ip netns exec "$1" sysctl -n net.ipv4.tcp_congestion_control; }
set_cc() {  # ns algo
  local ns=$1 algo=$2 allowed
  allowed="$(sysctl -n net.ipv4.tcp_allowed_congestion_control)"
  # A namespace may pick only an allowed algorithm; widen the list for a moment.
  if [[ " $allowed " != *" $algo "* ]]; then
    sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed $algo"
  fi
  ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control="$algo"
  sysctl -qw net.ipv4.tcp_allowed_congestion_control="$ORIG_ALLOWED_CC"
  [[ $(cc_of "$ns") == "$algo" ]] || { log "could not set $algo in $ns"; return 1; }
}
# Congestion control seen on ground's sockets towards the cabin (the data senders).
# Sampled while a transfer runs, so short-lived connections are seen too.
sample_cc() {  # file
  while :; do
    ip netns exec "$GROUND" ss -tinH state established "dst $CABIN_IP" 2>/dev/null |
      grep -oE '\b(cubic|bbr|bbr2|reno)\b' | sort | uniq -c | awk '{print $2}' >>"$1" || true
    sleep 0.3
  done
}

# ---------------------------------------------------------------- per-profile figures
# RTT ms, loss per direction, down Mbit/s, up Mbit/s (as linkem's built-in profiles).
profile_params() {
  case "$1" in
    geo) echo "600 0.01 20 5" ;;
    atg) echo "120 0.005 8 2" ;;
    leo) echo "50 0.005 100 20" ;;
    ground) echo "20 0 200 50" ;;
    *) return 1 ;;
  esac
}
pow2_at_least() { local n=$1 p=128; while ((p < n)); do p=$((p * 2)); done; echo $p; }
kcp_windows() {  # sets KCP_SRV_SND KCP_SRV_RCV KCP_CLI_SND KCP_CLI_RCV from the BDP (1350-byte segments)
  local rtt loss down up bdp_down bdp_up
  read -r rtt loss down up < <(profile_params "$1")
  bdp_down=$((down * 1000000 / 8 * rtt / 1000 / 1350))
  bdp_up=$((up * 1000000 / 8 * rtt / 1000 / 1350))
  KCP_SRV_SND=$(pow2_at_least $((bdp_down * 3 / 2)))
  KCP_CLI_RCV=$KCP_SRV_SND
  KCP_CLI_SND=$(pow2_at_least $((bdp_up * 3 / 2)))
  KCP_SRV_RCV=$((KCP_CLI_SND * 2))
}

# ---------------------------------------------------------------- rows
TUNNEL_URLS=()
DIRECT_URLS=()
for f in "${FILES[@]}"; do
  TUNNEL_URLS+=("https://$GROUND_IP/$f")
  DIRECT_URLS+=("https://$ORIGIN_NAME/$f")
done
CURL_TLS=(--cacert "$STATE/pki/ca.pem")
DIRECT_RESOLVE=(--resolve "$ORIGIN_NAME:$ORIGIN_PORT:$GROUND_IP")
DIRECT_OPTS=(--noproxy '*' "${DIRECT_RESOLVE[@]}")

row_selected() { [[ $ROWS == all || ",$ROWS," == *",$1,"* ]]; }

# Starts a row's servers and clients; sets PROXY_OPTS (curl), BURST_OPTS (burst.sh), URLS, ROW_NOTE
# and ROW_SOCKS (the SOCKS5 address, empty for direct rows). Fails when a server does not listen.
row_up() {
  local row=$1
  PROXY_OPTS=(); BURST_OPTS=(); URLS=("${TUNNEL_URLS[@]}"); ROW_NOTE=""; ROW_SOCKS=""
  case "$row" in
    direct-*)
      PROXY_OPTS=("${DIRECT_OPTS[@]}"); BURST_OPTS=("${DIRECT_RESOLVE[@]}"); URLS=("${DIRECT_URLS[@]}")
      ROW_NOTE="curl to $ORIGIN_NAME via --resolve (no DNS)"
      ;;
    ssh-*)
      start_bg sshd "$GROUND" /usr/sbin/sshd -D -e -f "$STATE/ssh/sshd_config"
      wait_listen "$GROUND" tcp $SSH_PORT || return 1
      start_bg ssh "$CABIN" ssh -N -F /dev/null -D 127.0.0.1:1081 -i "$STATE/ssh/client_ed25519" \
        -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
        -o ExitOnForwardFailure=yes -o Ciphers=chacha20-poly1305@openssh.com -p $SSH_PORT root@$GROUND_IP
      wait_listen "$CABIN" tcp 1081 30 || return 1
      ROW_SOCKS=127.0.0.1:1081
      ROW_NOTE="ssh -D, chacha20-poly1305"
      ;;
    ss-*|kcp-*)
      start_bg ss-server "$GROUND" ss-server -s $GROUND_IP -p $SS_PORT -k "$SS_KEY" -m chacha20-ietf-poly1305 --no-delay
      wait_listen "$GROUND" tcp $SS_PORT || return 1
      if [[ $row == ss-* ]]; then
        start_bg ss-local "$CABIN" ss-local -s $GROUND_IP -p $SS_PORT -b 127.0.0.1 -l 1082 -k "$SS_KEY" \
          -m chacha20-ietf-poly1305 --no-delay
        wait_listen "$CABIN" tcp 1082 || return 1
        ROW_SOCKS=127.0.0.1:1082
        ROW_NOTE="shadowsocks-libev chacha20-ietf-poly1305, --no-delay both ends"
      else
        start_bg kcp-server "$GROUND" kcptun-server -l $GROUND_IP:$KCP_PORT -t $GROUND_IP:$SS_PORT --key "$KCP_KEY" \
          --mode fast3 --crypt none --nocomp --sndwnd $KCP_SRV_SND --rcvwnd $KCP_SRV_RCV
        wait_listen "$GROUND" udp $KCP_PORT || return 1
        start_bg kcp-client "$CABIN" kcptun-client -l 127.0.0.1:8389 -r $GROUND_IP:$KCP_PORT --key "$KCP_KEY" \
          --mode fast3 --crypt none --nocomp --sndwnd $KCP_CLI_SND --rcvwnd $KCP_CLI_RCV
        wait_listen "$CABIN" tcp 8389 || return 1
        start_bg ss-local "$CABIN" ss-local -s 127.0.0.1 -p 8389 -b 127.0.0.1 -l 1083 -k "$SS_KEY" \
          -m chacha20-ietf-poly1305 --no-delay
        wait_listen "$CABIN" tcp 1083 || return 1
        ROW_SOCKS=127.0.0.1:1083
        ROW_NOTE="kcptun fast3 (crypt none, nocomp, FEC default; wnd srv $KCP_SRV_SND/$KCP_SRV_RCV cli $KCP_CLI_SND/$KCP_CLI_RCV) + shadowsocks --no-delay"
      fi
      ;;
    ours-*)
      local tls=() env=(CORVANE_TOKEN="$TOKEN") carriers=4 extra=()
      case "$row" in
        ours-tcp*) carriers=${row#ours-tcp} ;;
        ours-quic|ours-quic-nofec)
          tls=(--cert "$STATE/pki/relay.pem" --key "$STATE/pki/relay.key")
          env+=(CORVANE_RELAY_SERVER_NAME=relay.local CORVANE_RELAY_CA_FILE="$STATE/pki/ca.pem")
          if [[ $row == ours-quic-nofec ]]; then extra=(--no-fec); fi
          ;;
      esac
      start_bg relay "$GROUND" "$RELAY" --listen $GROUND_IP:$RELAY_PORT --tokens-file "$STATE/token" \
        --allow-private-targets "${tls[@]}" "${extra[@]}"
      wait_listen "$GROUND" tcp $RELAY_PORT || return 1
      if [[ $row == ours-quic* ]]; then wait_listen "$GROUND" udp $RELAY_PORT || return 1; fi
      start_bg engine "$CABIN" env "${env[@]}" "$CORVANE" run --server $GROUND_IP:$RELAY_PORT \
        --carriers $carriers --socks-port 1084 --http-port 0
      wait_listen "$CABIN" tcp 1084 30 || return 1
      ROW_SOCKS=127.0.0.1:1084
      ROW_NOTE="engine --carriers $carriers${extra[*]:+, relay ${extra[*]}}"
      ;;
  esac
  if [[ -n $ROW_SOCKS ]]; then PROXY_OPTS=(--socks5-hostname "$ROW_SOCKS"); BURST_OPTS=(--socks "$ROW_SOCKS"); fi
}

engine_status() {
  [[ -f $STATE/log/${LOG_PREFIX}engine.log ]] || return 0
  { tr '\r' '\n' <"$STATE/log/${LOG_PREFIX}engine.log" | grep -E 'carriers [0-9]+/' | tail -1 | cut -c1-120; } || true
}

run_row() {  # profile row cc
  local profile=$1 row=$2 cc=$3 tsv=$4 rep line i dl warm=""
  LOG_PREFIX="$profile-$row-"
  log "$profile / $row: cabin $(cc_of "$CABIN"), ground $(cc_of "$GROUND")"
  if ! row_up "$row"; then
    log "$row: could not start; see logs"; printf 'fail\t%s\t%s\n' "$row" "start" >>"$tsv"; stop_all; return 0
  fi
  # A warm tunnel is what a user has; the direct row opens fresh connections anyway.
  if [[ $row != direct-* ]]; then
    for i in 1 2 3 4 5 6 7 8 9 10; do
      if ip netns exec "$CABIN" curl -sS --max-time 30 -o /dev/null "${CURL_TLS[@]}" "${PROXY_OPTS[@]}" \
        "${URLS[0]}" 2>>"$STATE/log/$LOG_PREFIX""warmup.log"; then warm=ok; break; fi
      sleep 1
    done
    [[ -n $warm ]] || log "$row: warm-up fetch failed (see $STATE/log)"
  fi
  local status=""
  [[ $row == ours-* ]] && status="$(engine_status)"
  # The senders' congestion control, sampled through the bursts and the big download.
  local obs_file="$STATE/obs"
  : >"$obs_file"; : >"$obs_file.raw"
  sample_cc "$obs_file.raw" &
  local obs_pid=$!
  for rep in $(seq 1 "$REPS"); do
    if ! line="$(ip netns exec "$CABIN" "$HERE/burst.sh" "$CORVANE" "$BURST_MAX" "${CURL_TLS[@]}" "${BURST_OPTS[@]}" \
      -- "${URLS[@]}" 2>>"$STATE/log/$LOG_PREFIX""curl-errors.log")"; then
      log "$row: burst could not run: $(tail -n 1 "$STATE/log/$LOG_PREFIX""curl-errors.log")"
      printf 'fail\t%s\t%s\n' "$row" "burst" >>"$tsv"
      break
    fi
    log "  burst $rep: $line"
    printf 'burst\t%s\t%s\t%s\n' "$row" "$rep" "$line" >>"$tsv"
  done
  # One big download.
  local big_url="${URLS[0]%/*}/$BIG"
  dl="$(ip netns exec "$CABIN" curl -sS -L --max-time "$DL_MAX" -o /dev/null -w '%{size_download} %{time_total}' \
    "${CURL_TLS[@]}" "${PROXY_OPTS[@]}" "$big_url" 2>>"$STATE/log/$LOG_PREFIX""curl-errors.log")" || true
  kill "$obs_pid" 2>/dev/null || true
  wait "$obs_pid" 2>/dev/null || true
  { sort -u "$obs_file.raw" 2>/dev/null | paste -sd, - >"$obs_file"; } || true
  rm -f "$obs_file.raw"
  log "  20 MiB: $dl (bytes secs)"
  printf 'dl\t%s\t%s\n' "$row" "$dl" >>"$tsv"
  [[ $row == ours-* ]] && status="$(engine_status)"
  printf 'meta\t%s\tsender=%s\tcc_cabin=%s\tcc_ground=%s\tobserved=%s\tnote=%s\tstatus=%s\n' "$row" "$cc" "$(cc_of "$CABIN")" \
    "$(cc_of "$GROUND")" "$(cat "$obs_file")" "$ROW_NOTE" "$status" >>"$tsv"
  log "  sockets ground->cabin: $(cat "$obs_file") ${status:+| engine: $status}"
  ((PAGELOADS > 0)) && pageload_pass "$row" "$tsv"
  stop_all
}

# N page loads through the row's proxy, or straight to the origin for a direct row, with the
# page set's origin in place of the burst origin meanwhile. Each load is a "page" line holding
# the driver's JSON; "pagemeta" has the pass's wall time.
pageload_pass() {  # row tsv
  local row=$1 tsv=$2 how=(--origin "$GROUND_IP") allow=(--allow "$GROUND_IP:$ORIGIN_PORT") netlog=() line start
  local out=$STATE/pageloads.jsonl err=$STATE/log/$LOG_PREFIX"chromium.log" netlog_file=$STATE/log/$LOG_PREFIX"netlog.json"
  if [[ -n $ROW_SOCKS ]]; then
    how=(--socks "$ROW_SOCKS")
    allow=(--allow "$ROW_SOCKS" --allow 127.0.0.1:9)   # where the PAC sends every other name
  fi
  [[ $PAGE_NETLOG == 1 ]] && netlog=(--net-log "$netlog_file")
  origin_down
  if ! origin_up page; then
    log "$row: the page set's origin did not start"; printf 'fail\t%s\t%s\n' "$row" "pageload" >>"$tsv"
    origin_down; origin_up burst; return 0
  fi
  start=$SECONDS
  ip netns exec "$CABIN" python3 "$HERE/pageload/driver.py" --site "$PAGE_DIR/site.json" --loads "$PAGELOADS" \
    --load-max "$PAGE_MAX" "${how[@]}" "${netlog[@]}" >"$out" 2>>"$err" ||
    log "$row: the browser stopped early: $(tail -n 1 "$err")"
  while IFS= read -r line; do printf 'page\t%s\t%s\n' "$row" "$line" >>"$tsv"; done <"$out"
  printf 'pagemeta\t%s\tsecs=%s\n' "$row" "$((SECONDS - start))" >>"$tsv"
  log "  page loads: $(python3 "$HERE/pageload/summary.py" <"$out") in $((SECONDS - start)) s"
  if [[ $PAGE_NETLOG == 1 ]]; then
    line="$(python3 "$HERE/pageload/netlog.py" "$netlog_file" "${allow[@]}")" ||
      log "  network log: connections or lookups beyond ${allow[*]}"
    printf 'pagenet\t%s\t%s\n' "$row" "$line" >>"$tsv"
  fi
  origin_down
  origin_up burst
}

run_profile() {
  local profile=$1
  local tsv="$OUT_DIR/data-$profile.tsv" seed=$SEED
  profile_params "$profile" >/dev/null || { log "unknown profile $profile"; return 1; }
  [[ -n $seed ]] || seed=$((RANDOM * 32768 + RANDOM))
  kcp_windows "$profile"
  "$LINKEM" down --cabin "$CABIN" --ground "$GROUND" >/dev/null 2>&1 || true
  "$LINKEM" up --profile "$profile" --seed "$seed" --cabin "$CABIN" --ground "$GROUND" \
    >"$STATE/log/linkem-$profile.log" 2>&1 &
  LINKEM_PID=$!
  local i
  for i in $(seq 1 100); do
    grep -q 'linkem: ready' "$STATE/log/linkem-$profile.log" && break
    kill -0 "$LINKEM_PID" 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'linkem: ready' "$STATE/log/linkem-$profile.log" ||
    { cat "$STATE/log/linkem-$profile.log" >&2; log "linkem did not come up"; return 1; }
  log "profile $profile up (seed $seed): $(grep -v 'linkem: ready' "$STATE/log/linkem-$profile.log" | head -3 | tr '\n' ' ')"

  LOG_PREFIX="$profile-"
  origin_up burst
  # Server-host tuning that a relay operator applies: a long-lived connection keeps its
  # congestion window between bursts instead of restarting from the initial window after
  # every idle second. It is set for the whole ground side, so the peers' servers get it too.
  ip netns exec "$GROUND" sysctl -qw net.ipv4.tcp_slow_start_after_idle=0

  {
    printf 'profile\t%s\n' "$profile"
    printf 'params\t%s\n' "$(profile_params "$profile")"
    printf 'seed\t%s\n' "$seed"
    printf 'command\t%s\n' "$COMMAND_LINE"
    printf 'date\t%s\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    printf 'machine\t%s; %s cores; %s; kernel %s; load at start %s\n' "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')" \
      "$(nproc)" "$(awk '/MemTotal/ {printf "%.0f GiB RAM", $2/1048576}' /proc/meminfo)" "$(uname -r)" "$(cut -d' ' -f1-3 /proc/loadavg)"
    printf 'versions\tcurl %s; nginx %s; %s; shadowsocks-libev %s; kcptun %s\n' \
      "$(curl --version | head -1 | cut -d' ' -f2)" "$(nginx -v 2>&1 | cut -d/ -f2)" "$(ssh -V 2>&1 | cut -d, -f1)" \
      "$(ss-server -h 2>&1 | grep -m1 -oE '[0-9]+\.[0-9]+\.[0-9]+')" "$(kcptun-server -v 2>&1 | awk '{print $NF}')"
    printf 'reps\t%s\n' "$REPS"
    printf 'tuning\tnet.ipv4.tcp_slow_start_after_idle=%s\n' "$(ip netns exec "$GROUND" sysctl -n net.ipv4.tcp_slow_start_after_idle)"
    if ((PAGELOADS > 0)); then
      printf 'pageload\t%s\t%s\t%s\t%s\n' "$PAGELOADS" "$PAGE_MAX" "$(chromium --version 2>/dev/null | head -1 | cut -d' ' -f1-2)" \
        "$(python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); print(s["requests"], s["bytes"], len(s["hosts"]), s["seed"])' \
          "$PAGE_DIR/site.json")"
    fi
  } >"$tsv"

  set_cc "$CABIN" cubic
  local cc row
  for cc in cubic bbr; do
    set_cc "$GROUND" "$cc"
    for row in direct ssh ss kcp; do
      row_selected "$row-$cc" && run_row "$profile" "$row-$cc" "$cc" "$tsv"
    done
    if [[ $cc == cubic ]]; then
      # Ground stays on cubic here: the relay asks for BBR on its own sockets.
      for row in ours-tcp1 ours-tcp4 ours-tcp8 ours-quic ours-quic-nofec; do
        row_selected "$row" && run_row "$profile" "$row" "bbr" "$tsv"
      done
    fi
  done

  origin_down
  link_down
  grep -E 'linkem: (down|up): in' "$STATE/log/linkem-$profile.log" | sed 's/^/linkem\t/' >>"$tsv" || true
  python3 "$HERE/report.py" "$tsv" "$OUT_DIR"
}

IFS=',' read -r -a PROFILE_LIST <<<"$PROFILES"
for p in "${PROFILE_LIST[@]}"; do
  run_profile "$p"
done
log "done: results in $OUT_DIR"
