#!/usr/bin/env bash
# GET /api/auth/me on a server backed by PostgreSQL, beside pgbench running the
# route's one statement (the user behind the token) with the same bound value,
# -M prepared (the server prepares its statements too) and -M extended, as
# many pgbench clients as the server's pool has connections, against the same
# throwaway cluster. The server and pgbench take turns on the same CPUs,
# PostgreSQL has its own, wrk runs on others. For each count of HTTP
# connections, ROUNDS rounds of wrk, pgbench -M prepared and pgbench -M
# extended; each line also gives the CPU time per request of the server and of
# the cluster (and the same per pgbench transaction), from /proc, and pgbench's
# latency (average and 99th percentile, from its transaction log). PERF=FILE
# records a profile of the server (perf record -g) in the first round.
#
#   SERVER_CPUS=9-11 PG_CPUS=7-8 LOAD_CPUS=12-14 bash bench/postgres_auth_me.sh   # CONNS="16 64 256"
#
# Needs wrk (apt-get install wrk) and postgresql-15 (pgbench, initdb, pg_ctl);
# PERF needs perf (apt-get install linux-perf).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
CONNS=${CONNS:-16 64 256}     # HTTP connections of wrk, one set of rounds each
POOL=${POOL:-5}               # the server's pool size = pgbench clients
ACCOUNTS=${ACCOUNTS:-20000}
SERVER_CPUS=${SERVER_CPUS:-8-11}
PG_CPUS=${PG_CPUS:-4-7}
LOAD_CPUS=${LOAD_CPUS:-12-14}
LOAD_THREADS=${LOAD_THREADS:-3}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

for tool in wrk taskset "$PGBIN/pgbench" "$PGBIN/initdb" "$PGBIN/pg_ctl" "$PGBIN/psql"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
nice -n 19 cmake --build "$BUILD" -j 6 --target korvi_server >/dev/null

WORK=$(mktemp -d /tmp/korvi-pgbench-XXXXXX)
chmod 755 "$WORK"
as_pg=()
[ "$(id -u)" = 0 ] && as_pg=(runuser -u postgres --)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "${as_pg[@]}" "$PGBIN/pg_ctl" -D "$WORK/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

PGPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/data" "$WORK/pglog" && [ "$(id -u)" = 0 ] && chown postgres "$WORK/data" "$WORK/pglog"
"${as_pg[@]}" "$PGBIN/initdb" -D "$WORK/data" -A trust -U postgres >/dev/null
taskset -c "$PG_CPUS" "${as_pg[@]}" "$PGBIN/pg_ctl" -D "$WORK/data" -l "$WORK/data/log" -w \
  -o "-p $PGPORT -c listen_addresses=127.0.0.1 -k $WORK/data" start >/dev/null
URL="postgres://postgres@127.0.0.1:$PGPORT/postgres"
psql() { "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$URL" "$@"; }

# The server makes the schema; then the accounts, one of them signed in.
(cd "$WORK" && POSTGRES_URL=$URL POSTGRES_MAX_CONNECTIONS=$POOL SERVER_PORT=0 \
  exec taskset -c "$SERVER_CPUS" "$BUILD/korvi_server" >server.out 2>server.err) &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/.*listening on http:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$WORK/server.out")
[ -n "$PORT" ] || { cat "$WORK/server.err"; exit 1; }
TOKEN=bench-token-0000000000000000000000000000000000000000000000000000
psql -c "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token)
         SELECT 'usr_' || i, 'User ' || i, 'user' || i || '@example.test', '', TRUE, TRUE,
                CASE WHEN i = 1 THEN '$TOKEN' ELSE md5(i::text) END
         FROM generate_series(1, $ACCOUNTS) AS i; ANALYZE tbl_user_master;"

# The statement of the route, as the server sends it.
cat >"$WORK/me.sql" <<'SQL'
SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, otp_expires_at, token FROM tbl_user_master WHERE token = :token LIMIT 1
SQL

load() { taskset -c "$LOAD_CPUS" "$@"; }
SERVER_PID=${pids[0]}
POSTMASTER=$(head -1 "$WORK/data/postmaster.pid")
# CPU time in clock ticks: of one process, of the cluster (the postmaster, the
# backends it has reaped and those still running), of this shell's children.
ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13 + $14 + $15}' "/proc/$1/stat"; }
cluster_ticks() {
  local t; t=$(ticks "$POSTMASTER")
  for c in $(pgrep -P "$POSTMASTER"); do t=$((t + $(ticks "$c" 2>/dev/null || echo 0))); done
  echo "$t"
}
children_ticks() {
  times >"$WORK/times.out"  # in this shell: a subshell has children of its own
  awk -v hz="$(getconf CLK_TCK)" 'NR == 2 {
    n = split($1 " " $2, f, " "); t = 0
    for (i = 1; i <= n; i++) { split(f[i], ms, "m"); sub(/s$/, "", ms[2]); t += ms[1] * 60 + ms[2] }
    printf "%d", t * hz }' "$WORK/times.out"
}
# Microseconds of CPU per request from a tick difference and a rate.
per_request() { awk -v t="$1" -v r="$2" -v d="$DURATION" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.0f", t / hz * 1e6 / (r * d)}'; }
ME="http://127.0.0.1:$PORT/api/auth/me"
reply=$(curl -s -H "Authorization: Bearer $TOKEN" "$ME")
grep -q '"usr_1"' <<<"$reply" || { echo "unexpected reply: $reply" >&2; exit 1; }

# Sets rps, p99 (ms), server_us, kcluster_us.
run_wrk() {
  local s0 c0 out
  s0=$(ticks "$SERVER_PID") c0=$(cluster_ticks)
  if [ -n "${PERF:-}" ] && [ "$r" = 1 ] && [ -z "${perf_done:-}" ]; then
    perf record -q -g -o "$PERF" -p "$SERVER_PID" -- sleep "$((DURATION - 2))" >/dev/null 2>&1 &
    perf_pid=$! perf_done=1
  fi
  out=$(load wrk -t"$LOAD_THREADS" -c"$1" -d"${DURATION}s" --latency -H "Authorization: Bearer $TOKEN" "$ME")
  grep -q "Non-2xx\|Socket errors" <<<"$out" && { echo "wrk: $out" >&2; exit 1; }
  read -r rps p99 < <(awk '/Requests\/sec/ {rps=$2} $1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; p99=v} END {print rps, p99}' <<<"$out")
  if [ -n "${perf_pid:-}" ]; then wait "$perf_pid" || true; perf_pid=; fi
  server_us=$(per_request $(($(ticks "$SERVER_PID") - s0)) "$rps")
  kcluster_us=$(per_request $(($(cluster_ticks) - c0)) "$rps")
}
# pgbench in mode $1; sets tps, lat (average ms), lat99 (ms), pgbench_us, pcluster_us.
run_pgbench() {
  local b0 c0
  rm -f "$WORK"/pglog/pgbench_log.*
  children_ticks >"$WORK/b0"; b0=$(cat "$WORK/b0") c0=$(cluster_ticks)
  (cd "$WORK/pglog" && taskset -c "$SERVER_CPUS" "${as_pg[@]}" "$PGBIN/pgbench" -n -M "$1" -c "$POOL" -j "$POOL" \
    -T "$DURATION" -l -D token="$TOKEN" -f "$WORK/me.sql" "$URL" >"$WORK/pgbench.out" 2>/dev/null)
  sleep 0.2  # the postmaster reaps the finished backends
  tps=$(awk '/^tps/ {print $3}' "$WORK/pgbench.out")
  lat=$(awk '/^latency average/ {print $4}' "$WORK/pgbench.out")
  lat99=$(cat "$WORK"/pglog/pgbench_log.* | awk '{print $3}' | sort -n |
          awk '{a[NR]=$1} END {printf "%.2f", a[int(NR * 0.99)] / 1000}')
  children_ticks >"$WORK/b1"
  pgbench_us=$(per_request $(($(cat "$WORK/b1") - b0)) "$tps")
  pcluster_us=$(per_request $(($(cluster_ticks) - c0)) "$tps")
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }

echo "pool=$POOL accounts=$ACCOUNTS duration=${DURATION}s rounds=$ROUNDS server+pgbench CPUs $SERVER_CPUS," \
  "PostgreSQL $PG_CPUS, wrk $LOAD_CPUS; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for conns in $CONNS; do
  load wrk -t2 -c"$conns" -d2s -H "Authorization: Bearer $TOKEN" "$ME" >/dev/null
  k_all=() k99_all=() p_all=() p99_all=() x_all=()
  for r in $(seq "$ROUNDS"); do
    run_wrk "$conns"
    run_pgbench prepared
    p_tps=$tps p_lat=$lat p_lat99=$lat99 p_us=$pgbench_us p_cl=$pcluster_us
    run_pgbench extended
    echo "$conns connections, round $r: korvi $rps req/s (p99 $p99 ms); pgbench prepared $p_tps tps" \
      "(latency $p_lat ms, p99 $p_lat99 ms), extended $tps tps; ratio to prepared $(ratio "$rps" "$p_tps")," \
      "to extended $(ratio "$rps" "$tps")"
    echo "  CPU us per request: server $server_us, its cluster $kcluster_us; per pgbench prepared transaction:" \
      "pgbench $p_us, cluster $p_cl; extended: pgbench $pgbench_us, cluster $pcluster_us"
    k_all+=("$rps") k99_all+=("$p99") p_all+=("$p_tps") p99_all+=("$p_lat99") x_all+=("$tps")
  done
  km=$(median "${k_all[@]}") pm=$(median "${p_all[@]}") xm=$(median "${x_all[@]}")
  echo "$conns connections, median: korvi $km req/s (p99 $(median "${k99_all[@]}") ms), pgbench prepared $pm tps" \
    "(p99 $(median "${p99_all[@]}") ms), extended $xm tps; ratio to prepared $(ratio "$km" "$pm"), to extended $(ratio "$km" "$xm")"
done
