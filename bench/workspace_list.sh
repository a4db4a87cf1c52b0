#!/usr/bin/env bash
# GET /api/workspaces as a member, over 1,000 workspaces, 5,000 members and
# 5,000 invitations (the member sees 85 of them), wrk -c64 -d10s:
# - PostgreSQL: the server on a throwaway cluster (POSTGRES_MAX_CONNECTIONS=16)
#   beside pgbench -M extended -c16 -j4 -T10 running the route's two
#   statements (the token's user row, the visibility statement) with the same
#   values on the same cluster;
# - SQLite: the route table over the in-memory store (bench program) beside
#   the Node.js peer of bench/peer/ on a WAL file holding the same rows.
# The server side and its reference run on the same CPUs, the load generator
# on others, PostgreSQL itself on a third set. Medians of ROUNDS rounds.
#
#   bash bench/workspace_list.sh              # ENGINES="postgres sqlite"
#
# Needs wrk, postgresql-15 (pgbench, initdb), node and npm, python3.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build-bench}
ENGINES=${ENGINES:-postgres sqlite}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
SERVER_CPUS=${SERVER_CPUS:-8-11}
LOAD_CPUS=${LOAD_CPUS:-12-14}
DB_CPUS=${DB_CPUS:-4-7}
PG_CLIENTS=${PG_CLIENTS:-16}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

for tool in wrk curl taskset python3 node npm "$PGBIN/pgbench" "$PGBIN/initdb" "$PGBIN/pg_ctl" "$PGBIN/psql"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKORVI_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 6 --target korvi_server route_server >/dev/null
ROUTE_SERVER=$BUILD/bench/route_server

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

TOKEN=wcbph_ije_7d0c6a52-3f1e-4b8a-9c2d-5e6f7a8b9c0d
# The rows, as INSERT statements for each engine (booleans TRUE or 1).
python3 - "$WORK" "$TOKEN" <<'PY'
import random, sys
work, token = sys.argv[1], sys.argv[2]
random.seed(15)
users = [("u_bench", "bench@example.test", token), ("usr_default", "default@example.test", None)]
users += [(f"u_{i:03d}", f"u{i:03d}@example.test", None) for i in range(200)]
workspaces, members, invites = [], [], []
for i in range(1000):
    owner = "u_bench" if i < 10 else "usr_default" if i < 15 else f"u_{i % 200:03d}"
    workspaces.append((f"w_{i:04d}", owner, f"Workspace {random.randrange(10**6):06d}"))
    for j in range(5):
        uid, email, role, status = f"u_{(i + 7 * j) % 200:03d}", None, "Editor", "active"
        if j == 0 and 100 <= i < 140: uid, role = "u_bench", ("Admin" if i % 4 == 0 else "Editor")
        if j == 0 and 140 <= i < 145: uid, status = "u_bench", "blocked"
        if j == 4: role = "Admin"
        members.append((f"m_{i:04d}_{j}", f"w_{i:04d}", uid, email or (uid + "@example.test"), role, status))
        invitee, istatus = f"x{random.randrange(10**5):05d}@example.test", random.choice(["pending", "accepted", "declined"])
        if j == 0 and 200 <= i < 230: invitee, istatus = ("BENCH@example.test" if i % 2 else "bench@example.test"), "accepted"
        if j == 0 and 230 <= i < 250: invitee, istatus = "bench@example.test", "pending"
        invites.append((f"i_{i:04d}_{j}", f"w_{i:04d}", invitee, istatus))
def q(v): return "NULL" if v is None else "'" + v.replace("'", "''") + "'"
for engine, true in (("pg", "TRUE"), ("sqlite", "1")):
    with open(f"{work}/seed_{engine}.sql", "w") as f:
        f.write("BEGIN;\n")
        for uid, email, tok in users:
            f.write(f"INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
                    f"VALUES ({q(uid)}, 'User', {q(email)}, '', {true}, {true}, {q(tok)});\n")
        for wid, owner, name in workspaces:
            f.write(f"INSERT INTO tbl_wordspace (id, user_id, name, \"type\", password, is_active) "
                    f"VALUES ({q(wid)}, {q(owner)}, {q(name)}, 'Personal', NULL, {true});\n")
        for mid, wid, uid, email, role, status in members:
            f.write(f"INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at) "
                    f"VALUES ({q(mid)}, {q(wid)}, {q(uid)}, 'Member', {q(email)}, {q(role)}, {q(status)}, 0);\n")
        for iid, wid, invitee, status in invites:
            f.write(f"INSERT INTO tbl_workspace_invites (id, workspace_id, workspace_name, inviter_user_id, inviter_email, "
                    f"invitee_email, role, status, created_at, expires_at) "
                    f"VALUES ({q(iid)}, {q(wid)}, 'W', 'u_000', 'u000@example.test', {q(invitee)}, 'Editor', {q(status)}, 0, 600);\n")
        f.write("COMMIT;\n")
PY
"$ROUTE_SERVER" statement workspace_list >"$WORK/statements.txt"
mkdir -p "$WORK/statements"
sed -n 2p "$WORK/statements.txt" >"$WORK/statements/workspace_list.sql"

load() { taskset -c "$LOAD_CPUS" "$@"; }
# wrk: requests/s and the 99th percentile latency in ms.
run_wrk() {
  local out rps p99
  out=$(load wrk -t3 -c"$CONNS" -d"${DURATION}s" --latency -H "Authorization: Bearer $TOKEN" "$1")
  grep -q "Non-2xx" <<<"$out" && { echo "non-2xx replies from $1" >&2; exit 1; }
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

check_reply() {
  local body
  body=$(curl -s -H "Authorization: Bearer $TOKEN" "$1")
  python3 -c 'import json,sys; rows=json.loads(sys.argv[1]); assert len(rows)==85, len(rows); assert all(r["password"] is None for r in rows)' "$body"
}

bench_postgres() {
  PGDATA=$WORK/pgdata
  local pgport url
  pgport=$(free_port)
  mkdir -p "$PGDATA" && chown postgres "$PGDATA" 2>/dev/null || true
  as_pg "$PGBIN/initdb" -D "$PGDATA" -U postgres -A trust --locale=C --no-sync >/dev/null
  as_pg taskset -c "$DB_CPUS" "$PGBIN/pg_ctl" -D "$PGDATA" -w -l "$PGDATA/log" \
    -o "-p $pgport -k $PGDATA -c listen_addresses=127.0.0.1 -c max_connections=100 -c fsync=off" start >/dev/null
  "$PGBIN/psql" -h 127.0.0.1 -p "$pgport" -U postgres -qc "CREATE DATABASE korvi" >/dev/null
  url="postgres://postgres@127.0.0.1:$pgport/korvi"

  (cd "$WORK" && POSTGRES_URL=$url POSTGRES_MAX_CONNECTIONS=$PG_CLIENTS SERVER_PORT=0 \
    exec taskset -c "$SERVER_CPUS" "$BUILD/korvi_server" >pg-server.out 2>pg-server.err) &
  pids+=($!)
  wait_for "$WORK/pg-server.out" "listening on"
  local port
  port=$(sed -n 's/.*listening on http:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$WORK/pg-server.out")
  "$PGBIN/psql" -h 127.0.0.1 -p "$pgport" -U postgres -d korvi -q -v ON_ERROR_STOP=1 -f "$WORK/seed_pg.sql" >/dev/null
  "$PGBIN/psql" -h 127.0.0.1 -p "$pgport" -U postgres -d korvi -qc "ANALYZE" >/dev/null

  # The route's two statements with its values; the shared user id is unset (NULL).
  {
    echo "SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, otp_expires_at, token FROM tbl_user_master WHERE token = :token LIMIT 1;"
    sed -n 1p "$WORK/statements.txt" | sed -e 's/\$1/:uid/g; s/\$2/:email/g; s/\$3/NULL/g; s/\$4/:pattern/g' -e 's/$/;/'
  } >"$WORK/route.sql"
  local url_route="http://127.0.0.1:$port/api/workspaces"
  check_reply "$url_route"
  load wrk -t3 -c"$CONNS" -d2s -H "Authorization: Bearer $TOKEN" "$url_route" >/dev/null

  local k_rps=() k_p99=() p_tps=() rps p99 tps
  for _ in $(seq "$ROUNDS"); do
    read -r rps p99 < <(run_wrk "$url_route")
    k_rps+=("$rps"); k_p99+=("$p99")
    tps=$(taskset -c "$SERVER_CPUS" "$PGBIN/pgbench" -h 127.0.0.1 -p "$pgport" -U postgres -n -M extended \
      -c "$PG_CLIENTS" -j 4 -T "$DURATION" -f "$WORK/route.sql" -D token="$TOKEN" -D uid=u_bench \
      -D email=bench@example.test -D pattern=%@placeholder.invalid korvi 2>&1 |
      sed -n 's/^tps = \([0-9.]*\).*/\1/p')
    p_tps+=("$tps")
  done
  local km kp pm
  km=$(median "${k_rps[@]}"); kp=$(median "${k_p99[@]}"); pm=$(median "${p_tps[@]}")
  cat <<REPORT
PostgreSQL  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS pool=$PG_CLIENTS pgbench -c$PG_CLIENTS -j4
  korvi req/s: ${k_rps[*]} (median $km), p99 ms: ${k_p99[*]} (median $kp)
  pgbench tps: ${p_tps[*]} (median $pm)
  ratio korvi/pgbench: $(ratio "$km" "$pm")
REPORT
}

bench_sqlite() {
  if [ ! -d "$ROOT/bench/peer/node_modules" ]; then
    (cd "$ROOT/bench/peer" && npm_config_nodedir=${NODEDIR:-/usr} npm install --no-audit --no-fund >/dev/null 2>&1)
  fi
  local kport nport
  kport=$(free_port); nport=$(free_port)
  (cd "$WORK" && exec taskset -c "$SERVER_CPUS" "$ROUTE_SERVER" serve "$WORK/seed_sqlite.sql" "$WORK/peer.db" "$kport" \
    >lite-server.out 2>lite-server.err) &
  pids+=($!)
  wait_for "$WORK/lite-server.out" "listening on"
  local procs
  procs=$(taskset -c "$SERVER_CPUS" nproc)
  (cd "$WORK" && exec taskset -c "$SERVER_CPUS" node "$ROOT/bench/peer/server.js" "$WORK/peer.db" "$nport" "$procs" \
    "$WORK/statements" >peer.out 2>peer.err) &
  pids+=($!)
  wait_for "$WORK/peer.out" "listening on"

  local k_url="http://127.0.0.1:$kport/api/workspaces" n_url="http://127.0.0.1:$nport/api/workspaces"
  check_reply "$k_url"; check_reply "$n_url"
  load wrk -t3 -c"$CONNS" -d2s -H "Authorization: Bearer $TOKEN" "$k_url" >/dev/null
  load wrk -t3 -c"$CONNS" -d2s -H "Authorization: Bearer $TOKEN" "$n_url" >/dev/null

  local k_rps=() k_p99=() n_rps=() n_p99=() rps p99
  for _ in $(seq "$ROUNDS"); do
    read -r rps p99 < <(run_wrk "$k_url"); k_rps+=("$rps"); k_p99+=("$p99")
    read -r rps p99 < <(run_wrk "$n_url"); n_rps+=("$rps"); n_p99+=("$p99")
  done
  local km kp nm np
  km=$(median "${k_rps[@]}"); kp=$(median "${k_p99[@]}"); nm=$(median "${n_rps[@]}"); np=$(median "${n_p99[@]}")
  cat <<REPORT
SQLite  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS workers=$procs (server and peer)
  korvi req/s: ${k_rps[*]} (median $km), p99 ms: ${k_p99[*]} (median $kp)
  peer  req/s: ${n_rps[*]} (median $nm), p99 ms: ${n_p99[*]} (median $np)
  ratio req/s korvi/peer: $(ratio "$km" "$nm"), ratio p99 korvi/peer: $(ratio "$kp" "$np")
REPORT
}

for engine in $ENGINES; do "bench_$engine"; done
