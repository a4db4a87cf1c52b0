# Shared by the route benchmarks (source it): settings, the bench build, a
# scratch folder cleaned up at exit, the throwaway PostgreSQL cluster, the
# Node.js peer, and wrk figures.
#
# Settings: ROUNDS (3), DURATION (10 s), CONNS (64), SERVER_CPUS (8-11: the
# server and its reference), LOAD_CPUS (12-14: wrk), DB_CPUS (4-7: PostgreSQL).
# A script that needs more tools than the common ones names them in EXTRA_TOOLS.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
SERVER_CPUS=${SERVER_CPUS:-8-11}
LOAD_CPUS=${LOAD_CPUS:-12-14}
DB_CPUS=${DB_CPUS:-4-7}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

for tool in wrk curl taskset python3 node npm "$PGBIN/pgbench" "$PGBIN/initdb" "$PGBIN/pg_ctl" "$PGBIN/psql" ${EXTRA_TOOLS:-}; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKORVI_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 6 --target korvi_server route_server >/dev/null
BENCH_SERVER=$BUILD/bench/route_server

WORK=$(mktemp -d /tmp/korvi-bench-XXXXXX)
chmod 755 "$WORK"
pids=()
PGDATA=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$PGDATA" ]; then as_pg "$PGBIN/pg_ctl" -D "$PGDATA" -m fast stop >/dev/null 2>&1 || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; cat "$1" >&2; return 1; }

# The named statements as the server runs them: $WORK/statements/NAME.sql
# (SQLite, for the peer) and NAME.pg.sql.
mkdir -p "$WORK/statements"
write_statements() {
  local name
  for name in "$@"; do
    "$BENCH_SERVER" statement "$name" >"$WORK/statements/$name.txt"
    sed -n 1p "$WORK/statements/$name.txt" >"$WORK/statements/$name.pg.sql"
    sed -n 2p "$WORK/statements/$name.txt" >"$WORK/statements/$name.sql"
  done
}

load() { taskset -c "$LOAD_CPUS" "$@"; }
# wrk on URL with the token (more wrk arguments after it, such as -s SCRIPT):
# requests/s and the 99th percentile latency in ms.
run_wrk() {
  local url=$1 out rps p99
  shift
  out=$(load wrk -t3 -c"$CONNS" -d"${DURATION}s" --latency -H "Authorization: Bearer $TOKEN" "$@" "$url")
  grep -q "Non-2xx" <<<"$out" && { echo "non-2xx replies from $url" >&2; exit 1; }
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}
warm_up() { load wrk -t3 -c"$CONNS" -d2s -H "Authorization: Bearer $TOKEN" "$@" >/dev/null; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# ROUNDS rounds of wrk on the server's URL $1 and the peer's URL $2 (more wrk
# arguments after them), each warmed up first: the figures, medians and
# ratios, each line indented by INDENT (two spaces).
compare_with_peer() {
  local k=$1 n=$2 pad=${INDENT:-  }
  shift 2
  warm_up "$@" "$k"; warm_up "$@" "$n"
  local k_rps=() k_p99=() n_rps=() n_p99=() rps p99
  for _ in $(seq "$ROUNDS"); do
    read -r rps p99 < <(run_wrk "$k" "$@"); k_rps+=("$rps"); k_p99+=("$p99")
    read -r rps p99 < <(run_wrk "$n" "$@"); n_rps+=("$rps"); n_p99+=("$p99")
  done
  local km kp nm np
  km=$(median "${k_rps[@]}"); kp=$(median "${k_p99[@]}"); nm=$(median "${n_rps[@]}"); np=$(median "${n_p99[@]}")
  cat <<REPORT
${pad}korvi req/s: ${k_rps[*]} (median $km), p99 ms: ${k_p99[*]} (median $kp)
${pad}peer  req/s: ${n_rps[*]} (median $nm), p99 ms: ${n_p99[*]} (median $np)
${pad}ratio req/s korvi/peer: $(ratio "$km" "$nm"), ratio p99 korvi/peer: $(ratio "$kp" "$np")
REPORT
}

# ROUNDS rounds of wrk on the server's URL $1 (wrk arguments such as -s SCRIPT
# in WRK_ARGS), each followed by run_pgbench over the script $2 (-D values
# after it) in each mode of PGBENCH_MODES (extended), after a warm-up: the
# figures, medians and the ratios, each line indented by INDENT (two spaces).
compare_with_pgbench() {
  local url=$1 script=$2 pad=${INDENT:-  } modes=${PGBENCH_MODES:-extended} mode
  shift 2
  local wrk_args=(${WRK_ARGS:-})
  warm_up "${wrk_args[@]}" "$url"
  local k_rps=() k_p99=() rps p99 tps
  declare -A p_tps=()
  for _ in $(seq "$ROUNDS"); do
    read -r rps p99 < <(run_wrk "$url" "${wrk_args[@]}"); k_rps+=("$rps"); k_p99+=("$p99")
    for mode in $modes; do
      tps=$(PGBENCH_MODE=$mode run_pgbench "$script" "$@"); p_tps[$mode]+="$tps "
    done
  done
  local km kp pm
  km=$(median "${k_rps[@]}"); kp=$(median "${k_p99[@]}")
  echo "${pad}korvi req/s: ${k_rps[*]} (median $km), p99 ms: ${k_p99[*]} (median $kp)"
  for mode in $modes; do
    pm=$(median ${p_tps[$mode]})
    echo "${pad}pgbench -M $mode tps: ${p_tps[$mode]}(median $pm), ratio korvi/pgbench: $(ratio "$km" "$pm")"
  done
}

# A throwaway cluster on DB_CPUS with the database korvi, max_connections $1
# (200); sets PGPORT_BENCH.
start_postgres() {
  PGDATA=$WORK/pgdata
  PGPORT_BENCH=$(free_port)
  mkdir -p "$PGDATA" && chown postgres "$PGDATA" 2>/dev/null || true
  as_pg "$PGBIN/initdb" -D "$PGDATA" -U postgres -A trust --locale=C --no-sync >/dev/null
  as_pg taskset -c "$DB_CPUS" "$PGBIN/pg_ctl" -D "$PGDATA" -w -l "$PGDATA/log" \
    -o "-p $PGPORT_BENCH -k $PGDATA -c listen_addresses=127.0.0.1 -c max_connections=${1:-200} -c fsync=off" start >/dev/null
  "$PGBIN/psql" -h 127.0.0.1 -p "$PGPORT_BENCH" -U postgres -qc "CREATE DATABASE korvi" >/dev/null
}
# pgbench -M PGBENCH_MODE (extended), PG_CLIENTS clients on SERVER_CPUS, over
# the script $1 (-D values after it): its transactions per second.
run_pgbench() {
  local script=$1
  shift
  taskset -c "$SERVER_CPUS" "$PGBIN/pgbench" -h 127.0.0.1 -p "$PGPORT_BENCH" -U postgres -n -M "${PGBENCH_MODE:-extended}" \
    -c "$PG_CLIENTS" -j 4 -T "$DURATION" -f "$script" "$@" korvi 2>&1 | sed -n 's/^tps = \([0-9.]*\).*/\1/p'
}
# The cluster holds the rows of the file $1, analysed.
seed_postgres() {
  psql_bench -f "$1" >/dev/null
  psql_bench -c "ANALYZE" >/dev/null
}
# The server's first statement on every signed-in route, for pgbench scripts.
TOKEN_STATEMENT="SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, otp_expires_at, token FROM tbl_user_master WHERE token = :token LIMIT 1;"
psql_bench() { "$PGBIN/psql" -h 127.0.0.1 -p "$PGPORT_BENCH" -U postgres -d korvi -q -v ON_ERROR_STOP=1 "$@"; }

# korvi_server on the cluster (pool of $1 connections) on SERVER_CPUS; sets
# KORVI_PORT and SERVER_PID.
start_cloud_server() {
  (cd "$WORK" && POSTGRES_URL="postgres://postgres@127.0.0.1:$PGPORT_BENCH/korvi" POSTGRES_MAX_CONNECTIONS=$1 \
    SERVER_PORT=0 exec taskset -c "$SERVER_CPUS" "$BUILD/korvi_server" >pg-server.out 2>pg-server.err) &
  SERVER_PID=$!
  pids+=("$SERVER_PID")
  wait_for "$WORK/pg-server.out" "listening on"
  KORVI_PORT=$(sed -n 's/.*listening on http:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$WORK/pg-server.out")
}

# The route table over the in-memory store seeded from $1, and the Node.js
# peer on a WAL copy of it, both on SERVER_CPUS; sets KORVI_PORT, PEER_PORT,
# PROCS and SERVER_PID.
start_local_pair() {
  if [ ! -d "$ROOT/bench/peer/node_modules" ]; then
    (cd "$ROOT/bench/peer" && npm_config_nodedir=${NODEDIR:-/usr} npm install --no-audit --no-fund >/dev/null 2>&1)
  fi
  KORVI_PORT=$(free_port); PEER_PORT=$(free_port)
  (cd "$WORK" && exec taskset -c "$SERVER_CPUS" "$BENCH_SERVER" serve "$1" "$WORK/peer.db" "$KORVI_PORT" \
    >lite-server.out 2>lite-server.err) &
  SERVER_PID=$!
  pids+=("$SERVER_PID")
  wait_for "$WORK/lite-server.out" "listening on"
  PROCS=$(taskset -c "$SERVER_CPUS" nproc)
  (cd "$WORK" && exec taskset -c "$SERVER_CPUS" node "$ROOT/bench/peer/server.js" "$WORK/peer.db" "$PEER_PORT" \
    "$PROCS" "$WORK/statements" >peer.out 2>peer.err) &
  pids+=($!)
  wait_for "$WORK/peer.out" "listening on"
}
