# Shared by the outgoing-client benchmarks (source it after setting
# TARGET_PORT): the bench build of bench/http_target and bench/route_server, a
# scratch folder $WORK cleaned up at exit, the target on TARGET_CPUS, and the
# route server on SERVER_CPUS over an in-memory store holding one signed-in
# user (token $TOKEN, port $PORT, process $SERVER_PID).
#
# Settings: SERVER_CPUS (8-9, one worker per CPU), TARGET_CPUS (10-11),
# TARGET_THREADS (2), LOAD_CPUS (12-14), LOAD_THREADS (3). Needs h2load
# (nghttp2-client), taskset and python3.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build-bench}
SERVER_CPUS=${SERVER_CPUS:-8-9}
TARGET_CPUS=${TARGET_CPUS:-10-11}
TARGET_THREADS=${TARGET_THREADS:-2}
LOAD_CPUS=${LOAD_CPUS:-12-14}
LOAD_THREADS=${LOAD_THREADS:-3}

for tool in h2load taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKORVI_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 6 --target http_target route_server >/dev/null

WORK=$(mktemp -d /tmp/korvi-bench-http-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

taskset -c "$TARGET_CPUS" "$BUILD/bench/http_target" "$TARGET_PORT" "$TARGET_THREADS" >"$WORK/target.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q ready "$WORK/target.out" 2>/dev/null && break; sleep 0.1; done

TOKEN=tok_bench
cat >"$WORK/seed.sql" <<SQL
INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token)
  VALUES ('u_bench', 'Bench', 'bench@example.test', '', 1, 1, '$TOKEN');
SQL
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$WORK" && exec taskset -c "$SERVER_CPUS" "$BUILD/bench/route_server" serve "$WORK/seed.sql" "$WORK/peer.db" "$PORT" \
  >server.out 2>server.err) &
SERVER_PID=$!
pids+=($SERVER_PID)
for _ in $(seq 100); do grep -q "listening on" "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
grep -q "listening on" "$WORK/server.out" || { cat "$WORK/server.err"; exit 1; }
