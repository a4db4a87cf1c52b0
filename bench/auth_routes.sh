#!/usr/bin/env bash
# The statement path on the in-memory store, beside the Node.js peer of
# bench/peer/ (Fastify, better-sqlite3, one process per CPU, a WAL file holding
# the same schema and rows), both on the same CPUs, wrk on others, medians of
# ROUNDS rounds:
# - GET /api/auth/me with one signed-in token (the server's session cache hit
#   and the user lookup; the peer's user lookup), DURATION s per round;
# - POST /api/auth/logout, each request with a token not used before (the
#   token check, the user lookup, clearing the token, dropping its sessions),
#   WRITE_DURATION s per round over TOKENS_PER_ROUND fresh tokens.
# USERS accounts in all; the seed adds an index on the token column to both
# stores (the logout rounds need many live tokens).
#
#   bash bench/auth_routes.sh
#
# Needs wrk, node and npm, python3, curl.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
WRITE_DURATION=${WRITE_DURATION:-2}
TOKENS_PER_ROUND=${TOKENS_PER_ROUND:-50000}
CONNS=${CONNS:-64}
SERVER_CPUS=${SERVER_CPUS:-8-11}
LOAD_CPUS=${LOAD_CPUS:-12-14}

for tool in wrk curl taskset python3 node npm; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKORVI_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 6 --target route_server >/dev/null
ROUTE_SERVER=$BUILD/bench/route_server
if [ ! -d "$ROOT/bench/peer/node_modules" ]; then
  (cd "$ROOT/bench/peer" && npm_config_nodedir=${NODEDIR:-/usr} npm install --no-audit --no-fund >/dev/null 2>&1)
fi

WORK=$(mktemp -d /tmp/korvi-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; cat "$1" >&2; return 1; }

TOKEN=tok_me
USERS=$((ROUNDS * TOKENS_PER_ROUND))
cat >"$WORK/seed.sql" <<SQL
BEGIN;
INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token)
  VALUES ('u_me', 'Me', 'me@example.test', '', 1, 1, '$TOKEN');
INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $USERS - 1)
  SELECT 'u_' || i, 'User', 'u' || i || '@example.test', '', 1, 1, 'tok_' || i FROM n;
CREATE INDEX IF NOT EXISTS idx_bench_user_token ON tbl_user_master(token);
COMMIT;
SQL
mkdir -p "$WORK/statements"

# wrk script of the logout rounds: thread t of round r takes the tokens
# r * TOKENS_PER_ROUND + t * (TOKENS_PER_ROUND / 3) onwards, one per request.
cat >"$WORK/logout.lua" <<'LUA'
local threads = 0
function setup(thread) thread:set("id", threads); threads = threads + 1 end
function init(args) next_token = tonumber(args[1]) + id * tonumber(args[2]) end
function request()
  local t = next_token
  next_token = next_token + 1
  return wrk.format("POST", "/api/auth/logout", { ["Authorization"] = "Bearer tok_" .. t }, "")
end
LUA

kport=$(free_port); nport=$(free_port)
(cd "$WORK" && exec taskset -c "$SERVER_CPUS" "$ROUTE_SERVER" serve "$WORK/seed.sql" "$WORK/peer.db" "$kport" \
  >server.out 2>server.err) &
pids+=($!)
wait_for "$WORK/server.out" "listening on"
procs=$(taskset -c "$SERVER_CPUS" nproc)
(cd "$WORK" && exec taskset -c "$SERVER_CPUS" node "$ROOT/bench/peer/server.js" "$WORK/peer.db" "$nport" "$procs" \
  "$WORK/statements" >peer.out 2>peer.err) &
pids+=($!)
wait_for "$WORK/peer.out" "listening on"

load() { taskset -c "$LOAD_CPUS" "$@"; }
# wrk: requests/s and the 99th percentile latency in ms; any reply other than 2xx stops the run.
run_wrk() {
  local out rps p99
  out=$(load wrk "$@")
  grep -q "Non-2xx" <<<"$out" && { echo "non-2xx replies: $*" >&2; echo "$out" >&2; exit 1; }
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Both answer the same.
for port in "$kport" "$nport"; do
  body=$(curl -s -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$port/api/auth/me")
  python3 -c 'import json,sys; u=json.loads(sys.argv[1]); assert u["id"]=="u_me" and u["token"]=="tok_me", u' "$body"
done

me() { run_wrk -t3 -c"$CONNS" -d"${DURATION}s" --latency -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$1/api/auth/me"; }
logout() {
  run_wrk -t3 -c"$CONNS" -d"${WRITE_DURATION}s" --latency -s "$WORK/logout.lua" "http://127.0.0.1:$1" -- \
    $(($2 * TOKENS_PER_ROUND)) $((TOKENS_PER_ROUND / 3))
}
load wrk -t3 -c"$CONNS" -d2s -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$kport/api/auth/me" >/dev/null
load wrk -t3 -c"$CONNS" -d2s -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$nport/api/auth/me" >/dev/null

k_rps=(); k_p99=(); n_rps=(); n_p99=()
kw_rps=(); kw_p99=(); nw_rps=(); nw_p99=()
for r in $(seq 0 $((ROUNDS - 1))); do
  read -r a b < <(me "$kport"); k_rps+=("$a"); k_p99+=("$b")
  read -r a b < <(me "$nport"); n_rps+=("$a"); n_p99+=("$b")
  read -r a b < <(logout "$kport" "$r"); kw_rps+=("$a"); kw_p99+=("$b")
  read -r a b < <(logout "$nport" "$r"); nw_rps+=("$a"); nw_p99+=("$b")
done

report() {
  local km kp nm np
  km=$(median ${!2}); kp=$(median ${!3}); nm=$(median ${!4}); np=$(median ${!5})
  cat <<REPORT
$1
  korvi req/s: ${!2} (median $km), p99 ms: ${!3} (median $kp)
  peer  req/s: ${!4} (median $nm), p99 ms: ${!5} (median $np)
  ratio req/s korvi/peer: $(ratio "$km" "$nm"), ratio p99 korvi/peer: $(ratio "$kp" "$np")
REPORT
}
echo "rounds=$ROUNDS connections=$CONNS workers=$procs (server and peer) users=$((USERS + 1))"
report "GET /api/auth/me (${DURATION}s rounds)" 'k_rps[*]' 'k_p99[*]' 'n_rps[*]' 'n_p99[*]'
report "POST /api/auth/logout, a fresh token per request (${WRITE_DURATION}s rounds)" \
  'kw_rps[*]' 'kw_p99[*]' 'nw_rps[*]' 'nw_p99[*]'
