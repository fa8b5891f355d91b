# Shared by the app benchmarks: builds what they run, a throw-away state folder, processes
# stopped on exit, free loopback ports. Source it with the state folder's name as $1.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/build.sh corvane corvane-relay corvane-service corvane-app >/dev/null
STATE="$(mktemp -d "/tmp/corvane-$1-XXXXXX")"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$STATE"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
