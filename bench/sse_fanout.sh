#!/usr/bin/env bash
# Workspace event fan-out: 10,000 event streams held on one server (half on
# workspace w1, half on "all"; h2c with 100 streams per connection), then 20
# notices 1 s apart. Korvi (bench/sse_server: the server's route table plus a
# publish trigger) beside a Node.js peer on the built-in http and http2
# modules (bench/sse_peer.js), both pinned to the same CPUs, a row with 1 CPU
# and one with 4; the client (bench/sse_client, 4 threads) on other CPUs.
# Each cell is the median of ROUNDS runs, the two servers taking turns.
#
#   bash bench/sse_fanout.sh       # STREAMS=10000 EVENTS=20 ROWS="1 4" ROUNDS=3
#
# Needs node (Debian 12: apt-get install nodejs); nothing to install from npm.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build-bench}
STREAMS=${STREAMS:-10000}
PER_CONN=${PER_CONN:-100}
EVENTS=${EVENTS:-20}
GAP_MS=${GAP_MS:-1000}
ROWS=${ROWS:-"1 4"}
ROUNDS=${ROUNDS:-3}
SERVER_CPU0=${SERVER_CPU0:-8}
LOAD_CPUS=${LOAD_CPUS:-12-14}
NODE_H1=${NODE_H1:-18090}
NODE_H2=${NODE_H2:-18091}

for tool in node taskset curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKORVI_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD" -j 6 --target sse_server sse_client >/dev/null

WORK=$(mktemp -d /tmp/korvi-sse-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for() {  # file, pattern
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  cat "$1" >&2
  return 1
}

client() { taskset -c "$LOAD_CPUS" "$BUILD/bench/sse_client" --streams "$STREAMS" --per-conn "$PER_CONN" \
  --threads 4 --events "$EVENTS" --gap-ms "$GAP_MS" "$@"; }

# The receiver count once the clients have gone (polled for up to 2 s).
receivers_after() {
  local n
  for _ in $(seq 20); do
    n=$(curl -s "http://127.0.0.1:$1/bench/receivers")
    [ "$n" = 0 ] && break
    sleep 0.1
  done
  echo "$n"
}

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }

# One fresh server per run, so that each RSS figure starts from idle.
korvi_run() {  # cpu-list protocol -> client line, then the receivers left
  (exec taskset -c "$1" "$BUILD/bench/sse_server" 0 >"$WORK/korvi.out" 2>&1) &
  local pid=$!
  pids+=("$pid")
  wait_for "$WORK/korvi.out" "listening on"
  local port
  port=$(awk '/listening on/ {print $3}' "$WORK/korvi.out")
  client --port "$port" --proto "$2" --rss-pids "$pid"
  receivers_after "$port"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

node_run() {  # cpu-list workers protocol -> client line
  (H1_PORT=$NODE_H1 H2_PORT=$NODE_H2 WORKERS=$2 exec taskset -c "$1" node bench/sse_peer.js >"$WORK/node.out" 2>&1) &
  local pid=$!
  pids+=("$pid")
  wait_for "$WORK/node.out" "listening"
  local all
  all=$(pgrep -P "$pid" | paste -sd, - || true)
  all=$pid${all:+,$all}
  if [ "$3" = h1 ]; then
    client --port "$NODE_H1" --proto h1 --rss-pids "$all"
  else
    client --port "$NODE_H2" --publish-port "$NODE_H1" --proto h2 --rss-pids "$all"
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

row() {  # cpus protocol korvi-line node-line receivers-left
  local kd nd
  kd=$(field deliveries_per_s "$3"); nd=$(field deliveries_per_s "$4")
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s | %s |\n' "$1" "$2" \
    "$(field fanout_ms "$3")" "$(field fanout_ms "$4")" "$(field p50_ms "$3")" "$(field p50_ms "$4")" \
    "$kd" "$nd" "$(awk -v a="$kd" -v b="$nd" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
    "$(( ($(field rss_held_kib "$3") - $(field rss_idle_kib "$3")) / 1024 ))" \
    "$(( ($(field rss_held_kib "$4") - $(field rss_idle_kib "$4")) / 1024 ))" "$5"
}

# Of several client lines, the one with the median deliveries/s.
median_line() {
  local line
  for line in "$@"; do echo "$(field deliveries_per_s "$line") $line"; done | sort -n | awk '{ l[NR] = $0 } END { sub(/^[^ ]* /, "", l[int((NR + 1) / 2)]); print l[int((NR + 1) / 2)] }'
}

report=()
for cpus in $ROWS; do
  cpu_list=$SERVER_CPU0-$((SERVER_CPU0 + cpus - 1))
  for proto in h1 h2; do
    korvi_lines=(); node_lines=(); left=0
    for round in $(seq "$ROUNDS"); do
      out=$(korvi_run "$cpu_list" "$proto")
      korvi_lines+=("$(head -1 <<<"$out")")
      round_left=$(tail -1 <<<"$out")
      [ "$round_left" = 0 ] || left=$round_left
      node_lines+=("$(node_run "$cpu_list" "$cpus" "$proto")")
      echo "$cpus CPU round $round korvi: ${korvi_lines[-1]} (receivers left: $round_left)"
      echo "$cpus CPU round $round node:  ${node_lines[-1]}"
    done
    report+=("$(row "$cpus" "$([ "$proto" = h1 ] && echo HTTP/1.1 || echo h2c)" \
      "$(median_line "${korvi_lines[@]}")" "$(median_line "${node_lines[@]}")" "$left")")
  done
done

echo
echo "streams=$STREAMS (h2c: $PER_CONN per connection) events=$EVENTS gap=${GAP_MS}ms rounds=$ROUNDS server CPUs from $SERVER_CPU0, client CPUs $LOAD_CPUS"
echo "| CPUs | protocol | fan-out ms korvi | node | p50 ms korvi | node | deliveries/s korvi | node | ratio | RSS held MB korvi / node | receivers left |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${report[@]}"
