#!/usr/bin/env bash
# The outgoing client: h2load straight at a local target (bench/http_target.cpp)
# beside the same load sent through POST /api/http/execute, for /d20 (20 ms
# answers) and /fast (at once); requests per second, p50 latency and the
# server's CPU time per request, medians of ROUNDS rounds. Then the server's
# peak memory while 200 executions fetch 16 MiB bodies and gzip bombs at once.
# Server (bench/route_server.cpp), target and load generator run pinned apart.
#
#   flock /work/bench.lock bash bench/http_execute.sh
#
# Needs h2load (nghttp2-client) and taskset.
set -euo pipefail
REQUESTS=${REQUESTS:-20000}
CONNS=${CONNS:-50}
ROUNDS=${ROUNDS:-3}
TARGET_PORT=${TARGET_PORT:-18901}
PATHS=${PATHS:-/d20 /fast}
MEMORY=${MEMORY:-1}
source "$(dirname "$0")/http_target_pair.sh"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }
TICK=$(getconf CLK_TCK)

# h2load RUN_NAME URL [ARGS...]: prints "req/s p50_ms cpu_us_per_request".
load() {
  local name=$1 url=$2
  shift 2
  local before after
  rm -f "$WORK/$name.log"  # h2load appends
  before=$(cpu_ticks)
  taskset -c "$LOAD_CPUS" h2load --h1 -n "$REQUESTS" -c "$CONNS" -t "$LOAD_THREADS" \
    --log-file="$WORK/$name.log" "$@" "$url" >"$WORK/$name.out"
  after=$(cpu_ticks)
  grep -q "status codes: $REQUESTS 2xx" "$WORK/$name.out" || { cat "$WORK/$name.out" >&2; exit 1; }
  python3 - "$WORK/$name.out" "$WORK/$name.log" "$before" "$after" "$TICK" "$REQUESTS" <<'PY'
import re, sys
out, log, before, after, tick, n = sys.argv[1:]
rps = float(re.search(r"finished in [0-9.]+m?s, ([0-9.]+) req/s", open(out).read()).group(1))
times = sorted(int(line.split()[2]) for line in open(log) if line.strip())
p50 = times[round(len(times) * 0.5) - 1] / 1000
cpu = (int(after) - int(before)) / int(tick) * 1e6 / int(n)
print(f"{rps:.0f} {p50:.2f} {cpu:.1f}")
PY
}

median() { python3 -c 'import sys,statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

for path in $PATHS; do
  printf '{"method":"GET","url":"http://127.0.0.1:%s%s","headers":{"accept-encoding":"identity"}}' \
    "$TARGET_PORT" "$path" >"$WORK/body.json"
  direct_rps=(); direct_p50=(); exec_rps=(); exec_p50=(); exec_cpu=()
  for round in $(seq "$ROUNDS"); do
    read -r rps p50 _ < <(load direct "http://127.0.0.1:$TARGET_PORT$path")
    direct_rps+=("$rps"); direct_p50+=("$p50")
    read -r rps p50 cpu < <(load execute "http://127.0.0.1:$PORT/api/http/execute" -d "$WORK/body.json" \
      -H 'content-type: application/json' -H "authorization: Bearer $TOKEN" -H 'accept-encoding: identity')
    exec_rps+=("$rps"); exec_p50+=("$p50"); exec_cpu+=("$cpu")
    echo "$path round $round: direct ${direct_rps[-1]} req/s p50 ${direct_p50[-1]} ms; execute $rps req/s p50 $p50 ms, $cpu µs CPU/request; target $(tail -1 "$WORK/target.out")"
  done
  d_rps=$(median "${direct_rps[@]}"); d_p50=$(median "${direct_p50[@]}")
  e_rps=$(median "${exec_rps[@]}"); e_p50=$(median "${exec_p50[@]}"); e_cpu=$(median "${exec_cpu[@]}")
  python3 -c "import sys; d,dp,e,ep,c=map(float,sys.argv[1:]); print(f'$path median: direct {d:.0f} req/s p50 {dp:.2f} ms; execute {e:.0f} req/s p50 {ep:.2f} ms; ratio {e/d:.3f}, p50 x{ep/dp:.2f}; {c:.1f} µs server CPU per request')" \
    "$d_rps" "$d_p50" "$e_rps" "$e_p50" "$e_cpu"
done

# What the route costs before the outgoing request: the token check and a
# small JSON reply (GET /api/auth/me with the same token).
read -r rps p50 cpu < <(load me "http://127.0.0.1:$PORT/api/auth/me" -H "authorization: Bearer $TOKEN")
echo "GET /api/auth/me: $rps req/s p50 $p50 ms, $cpu µs server CPU per request"

[ "$MEMORY" = 1 ] || exit 0

# Memory: 200 executions of 16 MiB bodies, then of gzip bombs, 200 at once; the
# response budget (512 MiB) and the decoded cap (64 MiB) hold the peak.
rss() { awk '/VmHWM/ {print $2}' "/proc/$SERVER_PID/status"; }
echo "server peak RSS before: $(( $(rss) / 1024 )) MiB"
for path in /big /bomb; do
  printf '{"method":"GET","url":"http://127.0.0.1:%s%s"}' "$TARGET_PORT" "$path" >"$WORK/body.json"
  taskset -c "$LOAD_CPUS" h2load --h1 -n 400 -c 200 -t "$LOAD_THREADS" -d "$WORK/body.json" \
    -H 'content-type: application/json' -H "authorization: Bearer $TOKEN" \
    "http://127.0.0.1:$PORT/api/http/execute" >"$WORK/mem.out"
  echo "$path x400, 200 at once: $(grep 'status codes' "$WORK/mem.out" | sed 's/^ *//'); peak RSS $(( $(rss) / 1024 )) MiB"
done
