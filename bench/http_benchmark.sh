#!/usr/bin/env bash
# The benchmark route: POST /api/http/benchmark (200 runs, 50 at once) against
# a local target (bench/http_target.cpp, /d20 answers after 20 ms) beside
# h2load doing the same 200 requests over 50 connections straight at the
# target. One warm-up each, then ROUNDS rounds side by side; medians of the
# route's requests_per_sec and p50/p90/p99 against h2load's, both taken by the
# nearest rank round(n*p)-1 on whole milliseconds (h2load's log floored).
# The server's resident memory before and after. Server (bench/route_server),
# target and load generator run pinned apart.
#
#   flock /work/bench.lock bash bench/http_benchmark.sh
#
# Settings: RUNS, CONCURRENCY, ROUNDS, TARGET_PATH and those of
# bench/http_target_pair.sh. Needs h2load (nghttp2-client), curl, taskset and
# python3.
set -euo pipefail
RUNS=${RUNS:-200}
CONCURRENCY=${CONCURRENCY:-50}
ROUNDS=${ROUNDS:-5}
TARGET_PORT=${TARGET_PORT:-18902}
TARGET_PATH=${TARGET_PATH:-/d20}
command -v curl >/dev/null || { echo "missing: curl" >&2; exit 1; }
source "$(dirname "$0")/http_target_pair.sh"
URL="http://127.0.0.1:$TARGET_PORT$TARGET_PATH"

rss() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }

printf '{"request":{"method":"GET","url":"%s"},"total_requests":%s,"concurrency":%s}' \
  "$URL" "$RUNS" "$CONCURRENCY" >"$WORK/body.json"

# Prints "req/s p50 p90 p99" of one run of each side.
direct() {
  rm -f "$WORK/direct.log"  # h2load appends
  taskset -c "$LOAD_CPUS" h2load --h1 -n "$RUNS" -c "$CONCURRENCY" -t "$LOAD_THREADS" \
    --log-file="$WORK/direct.log" "$URL" >"$WORK/direct.out"
  grep -q "status codes: $RUNS 2xx" "$WORK/direct.out" || { cat "$WORK/direct.out" >&2; exit 1; }
  python3 - "$WORK/direct.out" "$WORK/direct.log" <<'PY'
import re, sys
out, log = sys.argv[1:]
rps = float(re.search(r"finished in [0-9.]+m?s, ([0-9.]+) req/s", open(out).read()).group(1))
ms = sorted(int(line.split()[2]) // 1000 for line in open(log) if line.strip())
rank = lambda p: ms[max(0, int(len(ms) * p + 0.5) - 1)]  # halves up, as the route does
print(f"{rps:.1f} {rank(0.5)} {rank(0.9)} {rank(0.99)}")
PY
}
route() {
  taskset -c "$LOAD_CPUS" curl -sf "http://127.0.0.1:$PORT/api/http/benchmark" \
    -H 'content-type: application/json' -H "authorization: Bearer $TOKEN" --data-binary @"$WORK/body.json" \
    >"$WORK/route.json"
  python3 - "$WORK/route.json" "$RUNS" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["successful_requests"] == int(sys.argv[2]), r
print(f'{r["requests_per_sec"]} {r["p50_latency_ms"]} {r["p90_latency_ms"]} {r["p99_latency_ms"]}')
PY
}

rss_before=$(rss)
direct >/dev/null
route >/dev/null
rows=()
for round in $(seq "$ROUNDS"); do
  d=$(direct)
  r=$(route)
  echo "round $round: h2load $d; route $r (req/s p50 p90 p99); target accepted $(tail -1 "$WORK/target.out" | awk '{print $2}') connections so far"
  rows+=("$d $r")
done
rss_after=$(rss)

python3 - "${rows[@]}" <<'PY'
import statistics, sys
rows = [list(map(float, r.split())) for r in sys.argv[1:]]
med = [statistics.median(col) for col in zip(*rows)]
d, r = med[:4], med[4:]
print(f"median h2load: {d[0]:.1f} req/s, p50 {d[1]:.0f} p90 {d[2]:.0f} p99 {d[3]:.0f} ms")
print(f"median route:  {r[0]:.1f} req/s, p50 {r[1]:.0f} p90 {r[2]:.0f} p99 {r[3]:.0f} ms")
print(f"ratio {r[0] / d[0]:.3f} (target >= 0.9); p50 {r[1] - d[1]:+.0f} p90 {r[2] - d[2]:+.0f} p99 {r[3] - d[3]:+.0f} ms (target within 1)")
PY
echo "server RSS: before $((rss_before / 1024)) MiB, after $((rss_after / 1024)) MiB"
