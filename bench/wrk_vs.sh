#!/usr/bin/env bash
# Health and list throughput of two release builds of the service, before and after a change:
# both run side by side, and wrk (-t2 -c64) measures them in alternation, the order flipped every
# round, so that a busy moment of a shared machine falls on both alike. Prints each round, then
# per endpoint the median rates and the median of the per-round after/before ratios.
# Usage: bench/wrk_vs.sh <before binary> <after binary> [rounds (12)] [seconds per run (5s)]
set -euo pipefail
before=${1:?before binary}
after=${2:?after binary}
rounds=${3:-12}
duration=${4:-5s}
source "$(dirname "$0")/servers.sh"
rate() { wrk -t2 -c64 -d"$duration" "$@" | awk '/Requests\/sec/ {print $2}'; }

declare -A port
for who in before after; do
  port[$who]=$(free_port)
  "${!who}" -port "${port[$who]}" -data-dir "$work/$who" 2>"$work/$who.log" &
  pids+=($!)
  wait_port "${port[$who]}"
done

for round in $(seq "$rounds"); do
  order="before after"
  ((round % 2)) || order="after before"
  for who in $order; do
    url="http://127.0.0.1:${port[$who]}/api/v1"
    health=$(rate "$url/health")
    list=$(rate -H "X-QV-User-ID: bench" "$url/deployments")
    echo "round $round $who health $health list $list"
  done
done | tee "$work/rounds"

python3 - "$work/rounds" <<'PY'
import statistics, sys
rounds = {}
for line in open(sys.argv[1]):
    _, n, who, _, health, _, lst = line.split()
    rounds.setdefault(n, {})[who] = (float(health), float(lst))
for i, name in enumerate(["health", "list"]):
    before = [r["before"][i] for r in rounds.values()]
    after = [r["after"][i] for r in rounds.values()]
    ratio = [r["after"][i] / r["before"][i] for r in rounds.values()]
    print(f"{name}: before {statistics.median(before):,.0f} requests/s, after "
          f"{statistics.median(after):,.0f}; after/before per round, median {statistics.median(ratio):.3f}")
PY
