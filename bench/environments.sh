#!/usr/bin/env bash
# GET /api/environments?workspace_id=W and GET /api/environments/{id}/detail
# as a member of W, over 20 workspaces, 400 environments and 20 variables
# each, with wrk (HTTP/1.1, -c$CONNS) and h2load (h2c, -c$CONNS -m$STREAMS):
# - PostgreSQL: the server on a throwaway cluster (POSTGRES_MAX_CONNECTIONS=16)
#   beside pgbench -M extended -c16 -j4 running each route's statements (the
#   token's user row, then the list, or the lookup and the variables) with the
#   same values on the same cluster;
# - SQLite: the route table over the in-memory store (bench program) beside
#   the Node.js peer of bench/peer/ on a WAL file holding the same rows.
# The server side and its reference run on the same CPUs, the load generator
# on others, PostgreSQL itself on a third set. Medians of ROUNDS rounds; the
# server's RSS before and after the rounds.
#
#   bash bench/environments.sh              # ENGINES="postgres sqlite"
#
# Needs wrk, h2load, postgresql-15 (pgbench, initdb), node and npm, python3, curl.
ENGINES=${ENGINES:-postgres sqlite}
STREAMS=${STREAMS:-10}
PG_CLIENTS=${PG_CLIENTS:-16}
EXTRA_TOOLS=h2load
source "$(dirname "$0")/route_bench.sh"

rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

TOKEN=wcbph_ije_3b9d2f4e-6a1c-4d8e-b7f0-2c5a9e1d4b6f
WS=w_15      # the caller is an active member, not the owner
ENV=e_15_07
# The rows, as INSERT statements for each engine (booleans TRUE or 1).
python3 - "$WORK" "$TOKEN" <<'PY'
import sys
work, token = sys.argv[1], sys.argv[2]
users = [("u_bench", "bench@example.test", token), ("usr_default", "default@example.test", None)]
users += [(f"u_{i:02d}", f"u{i:02d}@example.test", None) for i in range(20)]
workspaces = [(f"w_{i:02d}", "u_bench" if i < 10 else f"u_{i:02d}") for i in range(20)]
members = [(f"m_{i:02d}", f"w_{i:02d}") for i in range(10, 20)]
def q(v): return "NULL" if v is None else "'" + v.replace("'", "''") + "'"
for engine, true in (("pg", "TRUE"), ("sqlite", "1")):
    with open(f"{work}/seed_{engine}.sql", "w") as f:
        f.write("BEGIN;\n")
        for uid, email, tok in users:
            f.write(f"INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
                    f"VALUES ({q(uid)}, 'User', {q(email)}, '', {true}, {true}, {q(tok)});\n")
        for wid, owner in workspaces:
            f.write(f"INSERT INTO tbl_wordspace (id, user_id, name, \"type\", password, is_active) "
                    f"VALUES ({q(wid)}, {q(owner)}, 'Workspace {wid}', 'Personal', NULL, {true});\n")
        for mid, wid in members:
            f.write(f"INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at) "
                    f"VALUES ({q(mid)}, {q(wid)}, 'u_bench', 'Member', 'bench@example.test', 'Editor', 'active', 0);\n")
        for i, (wid, owner) in enumerate(workspaces):
            for j in range(20):
                eid = f"e_{i:02d}_{j:02d}"
                env_owner = owner if j % 2 else f"u_{(i + j) % 20:02d}"
                f.write(f"INSERT INTO tbl_app_environments (id, user_id, workspace_id, name, color_code, icons) "
                        f"VALUES ({q(eid)}, {q(env_owner)}, {q(wid)}, 'Env {j:02d}', '#3b82f6', 'globe');\n")
                for k in range(20):
                    f.write(f"INSERT INTO tbl_app_env_key_values (id, user_id, app_env_id, key, \"values\", description, "
                            f"color_code, icons, is_active) VALUES ('kv_{i:02d}_{j:02d}_{k:02d}', {q(env_owner)}, "
                            f"{q(eid)}, 'KEY_{k:02d}', 'https://api-{k}.example.test/v1', 'variable {k}', NULL, NULL, "
                            f"{true});\n")
        f.write("COMMIT;\n")
PY
write_statements environment_list environment_find environment_key_values

# h2load (prior knowledge): requests/s and the 99th percentile of the logged request times in ms.
run_h2load() {
  local log="$WORK/h2load.log" out rps p99
  out=$(load h2load -t3 -c"$CONNS" -m"$STREAMS" -D "$DURATION" -H "authorization: Bearer $TOKEN" --log-file="$log" "$1")
  grep -q " 0 failed, 0 errored" <<<"$out" || { echo "h2load failures on $1" >&2; echo "$out" >&2; exit 1; }
  grep -q "status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx" <<<"$out" || { echo "non-2xx replies from $1" >&2; exit 1; }
  rps=$(sed -n 's/.*finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  p99=$(awk '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", a[i]/1000}')
  rm -f "$log"
  echo "$rps $p99"
}

# Both routes answer in full: 20 environments, 20 variables.
check_replies() {
  local list detail
  list=$(curl -s -H "Authorization: Bearer $TOKEN" "$1/api/environments?workspace_id=$WS")
  detail=$(curl -s -H "Authorization: Bearer $TOKEN" "$1/api/environments/$ENV/detail")
  python3 -c '
import json, sys
rows, detail = json.loads(sys.argv[1]), json.loads(sys.argv[2])
assert len(rows) == 20 and all(r["workspace_id"] == sys.argv[3] for r in rows), rows
assert detail["id"] == sys.argv[4] and len(detail["key_values"]) == 20, detail' "$list" "$detail" "$WS" "$ENV"
}

ROUTES=("/api/environments?workspace_id=$WS" "/api/environments/$ENV/detail")
ROUTE_NAMES=(list detail)

bench_postgres() {
  start_postgres 100
  start_cloud_server "$PG_CLIENTS"
  local server=$SERVER_PID
  seed_postgres "$WORK/seed_pg.sql"

  # Each route's statements with its values; the shared user id is unset (NULL).
  local binds='s/\$1/:uid/g; s/\$2/:email/g; s/\$3/NULL/g; s/\$4/:pattern/g; s/\$5/:key/g'
  { echo "$TOKEN_STATEMENT"; sed -e "$binds" -e 's/$/;/' "$WORK/statements/environment_list.pg.sql"; } >"$WORK/list.sql"
  {
    echo "$TOKEN_STATEMENT"
    sed -e "$binds" -e 's/$/ \\gset/' "$WORK/statements/environment_find.pg.sql"
    sed -e 's/\$1/:id/g' -e 's/$/;/' "$WORK/statements/environment_key_values.pg.sql"
  } >"$WORK/detail.sql"
  local base="http://127.0.0.1:$KORVI_PORT"
  check_replies "$base"
  local idle
  idle=$(rss_mb "$server")

  local i
  for i in 0 1; do
    local url_route="$base${ROUTES[$i]}" key script
    script=$WORK/${ROUTE_NAMES[$i]}.sql
    [ "$i" = 0 ] && key=$WS || key=$ENV
    warm_up "$url_route"
    local k_rps=() k_p99=() h_rps=() h_p99=() p_tps=() rps p99 tps
    for _ in $(seq "$ROUNDS"); do
      read -r rps p99 < <(run_wrk "$url_route"); k_rps+=("$rps"); k_p99+=("$p99")
      read -r rps p99 < <(run_h2load "$url_route"); h_rps+=("$rps"); h_p99+=("$p99")
      tps=$(run_pgbench "$script" -D token="$TOKEN" -D uid=u_bench -D email=bench@example.test \
        -D pattern=%@placeholder.invalid -D key="$key")
      p_tps+=("$tps")
    done
    local km kp hm hp pm
    km=$(median "${k_rps[@]}"); kp=$(median "${k_p99[@]}"); hm=$(median "${h_rps[@]}"); hp=$(median "${h_p99[@]}")
    pm=$(median "${p_tps[@]}")
    cat <<REPORT
PostgreSQL ${ROUTES[$i]}  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS streams=$STREAMS pool=$PG_CLIENTS pgbench -c$PG_CLIENTS -j4
  korvi HTTP/1.1 req/s: ${k_rps[*]} (median $km), p99 ms: ${k_p99[*]} (median $kp)
  korvi h2c      req/s: ${h_rps[*]} (median $hm), p99 ms: ${h_p99[*]} (median $hp)
  pgbench tps: ${p_tps[*]} (median $pm)
  ratio korvi/pgbench: HTTP/1.1 $(ratio "$km" "$pm"), h2c $(ratio "$hm" "$pm")
REPORT
  done
  echo "PostgreSQL server RSS: idle $idle MB, after the rounds $(rss_mb "$server") MB"
}

bench_sqlite() {
  start_local_pair "$WORK/seed_sqlite.sql"
  local server=$SERVER_PID procs=$PROCS kport=$KORVI_PORT nport=$PEER_PORT hport
  hport=$(free_port)
  # A second peer for h2c: Fastify speaks either HTTP/1.1 or h2c on a port, not both.
  (cd "$WORK" && PEER_H2C=1 exec taskset -c "$SERVER_CPUS" node "$ROOT/bench/peer/server.js" "$WORK/peer.db" "$hport" \
    "$procs" "$WORK/statements" >peer-h2.out 2>peer-h2.err) &
  pids+=($!)
  wait_for "$WORK/peer-h2.out" "listening on"
  check_replies "http://127.0.0.1:$kport"
  check_replies "http://127.0.0.1:$nport"
  local idle
  idle=$(rss_mb "$server")

  local i
  for i in 0 1; do
    local route=${ROUTES[$i]}
    local k_url="http://127.0.0.1:$kport$route" n_url="http://127.0.0.1:$nport$route" h_url="http://127.0.0.1:$hport$route"
    run_h2load "$h_url" >/dev/null   # the h2c peer answers in full, or the run stops here
    warm_up "$k_url"; warm_up "$n_url"
    local k1=() k1p=() n1=() n1p=() k2=() k2p=() n2=() n2p=() rps p99
    for _ in $(seq "$ROUNDS"); do
      read -r rps p99 < <(run_wrk "$k_url"); k1+=("$rps"); k1p+=("$p99")
      read -r rps p99 < <(run_wrk "$n_url"); n1+=("$rps"); n1p+=("$p99")
      read -r rps p99 < <(run_h2load "$k_url"); k2+=("$rps"); k2p+=("$p99")
      read -r rps p99 < <(run_h2load "$h_url"); n2+=("$rps"); n2p+=("$p99")
    done
    local a b c d e f g h
    a=$(median "${k1[@]}"); b=$(median "${k1p[@]}"); c=$(median "${n1[@]}"); d=$(median "${n1p[@]}")
    e=$(median "${k2[@]}"); f=$(median "${k2p[@]}"); g=$(median "${n2[@]}"); h=$(median "${n2p[@]}")
    cat <<REPORT
SQLite $route  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS streams=$STREAMS workers=$procs (server and peer)
  HTTP/1.1 korvi req/s: ${k1[*]} (median $a), p99 ms: ${k1p[*]} (median $b)
  HTTP/1.1 peer  req/s: ${n1[*]} (median $c), p99 ms: ${n1p[*]} (median $d)
  h2c      korvi req/s: ${k2[*]} (median $e), p99 ms: ${k2p[*]} (median $f)
  h2c      peer  req/s: ${n2[*]} (median $g), p99 ms: ${n2p[*]} (median $h)
  ratio req/s korvi/peer: HTTP/1.1 $(ratio "$a" "$c"), h2c $(ratio "$e" "$g"); p99 korvi/peer: HTTP/1.1 $(ratio "$b" "$d"), h2c $(ratio "$f" "$h")
REPORT
  done
  echo "SQLite server RSS: idle $idle MB, after the rounds $(rss_mb "$server") MB"
}

for engine in $ENGINES; do "bench_$engine"; done
