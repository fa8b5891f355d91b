#!/usr/bin/env bash
# One burst: the given URLs fetched at once by the engine's own burst benchmark (curl per URL,
# wall time taken around all of them).
# Usage: burst.sh CORVANE MAX_TIME [--socks ADDR] [--cacert FILE] [--resolve HOST:PORT:ADDR]... -- URL...
#   CORVANE is the corvane binary; with --socks the fetches go through that SOCKS5 proxy,
#   otherwise directly.
# Prints: wall_secs failures time_1 ... time_n   (a failed fetch prints its time as "x")
# Exits non-zero only when the benchmark itself could not run (bad options, no JSON).
# Runs inside the client's namespace, so no namespace switch is timed.
set -u
corvane=$1; max_time=$2; shift 2
opts=()
mode=direct
while [[ $# -gt 0 && $1 != -- ]]; do
  [[ $1 == --socks || $1 == --socks=* ]] && mode=proxied
  opts+=("$1"); shift
done
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '%s\n' "$@" >"$tmp/origins"
"$corvane" bench --json --mode "$mode" --origins "$tmp/origins" --max-time "$max_time" "${opts[@]}" \
  >"$tmp/out" 2>"$tmp/err"
status=$?
# 1 means every fetch failed: still a result, printed below.
if [[ $status != 0 && $status != 1 ]]; then
  # Its first line says why (the usage text follows).
  echo "burst: $(head -n 1 "$tmp/err" 2>/dev/null || true) (corvane exit status $status)" >&2
  exit 1
fi
# Same line as curl gave: wall to the millisecond, each time as curl prints it (microseconds).
python3 - "$tmp/out" "$#" <<'PY'
import json
import sys

path, want = sys.argv[1], int(sys.argv[2])
try:
    with open(path) as f:
        doc = json.load(f)
    origins = doc["origins"]
    if len(origins) != want:
        sys.exit(f"burst: {len(origins)} results for {want} URLs")
except (OSError, ValueError, KeyError, TypeError):
    sys.exit("burst: corvane bench printed no burst JSON")
fields = [f"{doc['burst_secs']:.3f}", str(doc["failures"])]
for o in origins:
    fields.append("x" if o["secs"] is None else f"{o['secs']:.6f}")
print(" ".join(fields))
for o in origins:
    if o["secs"] is None:
        print(f"burst: {o['url']}: fetch failed", file=sys.stderr)
PY
