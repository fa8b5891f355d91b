#!/usr/bin/env bash
# One burst: the given URLs fetched at once with curl, wall time taken around all of them.
# Usage: burst.sh MAX_TIME [curl options...] -- URL...
# Prints: wall_secs failures time_1 ... time_n   (a failed fetch prints its time as "x")
# Runs inside the client's namespace, so no namespace switch is timed.
set -u
max_time=$1; shift
opts=()
while [[ $# -gt 0 && $1 != -- ]]; do opts+=("$1"); shift; done
shift
urls=("$@")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pids=()
t0=$EPOCHREALTIME
for i in "${!urls[@]}"; do
  curl -sS -L --max-time "$max_time" -o /dev/null -w '%{time_total}' "${opts[@]}" "${urls[$i]}" \
    >"$tmp/$i" 2>"$tmp/$i.err" &
  pids+=($!)
done
fails=0
codes=()
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then codes+=(0); else codes+=(1); fails=$((fails + 1)); fi
done
t1=$EPOCHREALTIME
line=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
line+=" $fails"
for i in "${!urls[@]}"; do
  if [[ ${codes[$i]} == 0 ]]; then line+=" $(cat "$tmp/$i")"; else line+=" x"; fi
done
echo "$line"
for i in "${!urls[@]}"; do
  [[ -s $tmp/$i.err ]] && echo "burst: ${urls[$i]}: $(head -c 200 "$tmp/$i.err")" >&2
done
exit 0
