#!/usr/bin/env bash
# Workspace event fan-out: 10,000 event streams held on one server (half on
# workspace w1, half on "all"; h2c with 100 streams per connection), then 20
# notices 1 s apart. Korvi (bench/sse_server: the server's route table plus a
# publish trigger) beside a Node.js peer on the built-in http and http2
# modules (bench/sse_peer.js), both pinned to the same CPUs, a row with 1 CPU
# and one with 4; the client (bench/sse_client, 4 threads) on other CPUs.
#
#   bash bench/sse_fanout.sh       # STREAMS=10000 EVENTS=20 ROWS="1 4"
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

report=()
for cpus in $ROWS; do
  cpu_list=$SERVER_CPU0-$((SERVER_CPU0 + cpus - 1))

  (exec taskset -c "$cpu_list" "$BUILD/bench/sse_server" 0 >"$WORK/korvi.out" 2>&1) &
  korvi=$!
  pids+=("$korvi")
  wait_for "$WORK/korvi.out" "listening on"
  port=$(awk '/listening on/ {print $3}' "$WORK/korvi.out")
  k1=$(client --port "$port" --proto h1 --rss-pids "$korvi")
  k1_left=$(receivers_after "$port")
  k2=$(client --port "$port" --proto h2 --rss-pids "$korvi")
  k2_left=$(receivers_after "$port")
  kill "$korvi"; wait "$korvi" 2>/dev/null || true

  (H1_PORT=$NODE_H1 H2_PORT=$NODE_H2 WORKERS=$cpus exec taskset -c "$cpu_list" node bench/sse_peer.js \
    >"$WORK/node.out" 2>&1) &
  node_pid=$!
  pids+=("$node_pid")
  wait_for "$WORK/node.out" "listening"
  node_pids=$(pgrep -P "$node_pid" | paste -sd, - || true)
  node_pids=$node_pid${node_pids:+,$node_pids}
  n1=$(client --port "$NODE_H1" --proto h1 --rss-pids "$node_pids")
  n2=$(client --port "$NODE_H2" --publish-port "$NODE_H1" --proto h2 --rss-pids "$node_pids")
  kill "$node_pid"; wait "$node_pid" 2>/dev/null || true

  for line in "$k1" "$k2" "$n1" "$n2"; do echo "$cpus cpu: $line"; done
  row() {  # protocol korvi-line node-line receivers-left
    local kd nd
    kd=$(field deliveries_per_s "$2"); nd=$(field deliveries_per_s "$3")
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$cpus" "$1" \
      "$(field fanout_ms "$2")" "$(field fanout_ms "$3")" "$(field p50_ms "$2")" "$(field p50_ms "$3")" \
      "$kd" "$nd" "$(awk -v a="$kd" -v b="$nd" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
      "$(( ($(field rss_held_kib "$2") - $(field rss_idle_kib "$2")) / 1024 )) / $(( ($(field rss_held_kib "$3") - $(field rss_idle_kib "$3")) / 1024 ))" \
      "$4"
  }
  report+=("$(row HTTP/1.1 "$k1" "$n1" "$k1_left")" "$(row h2c "$k2" "$n2" "$k2_left")")
done

echo
echo "streams=$STREAMS (h2c: $PER_CONN per connection) events=$EVENTS gap=${GAP_MS}ms server CPUs from $SERVER_CPU0, client CPUs $LOAD_CPUS"
echo "| CPUs | protocol | fan-out ms korvi | node | p50 ms korvi | node | deliveries/s korvi | node | ratio | RSS held MB korvi / node | receivers left |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${report[@]}"
