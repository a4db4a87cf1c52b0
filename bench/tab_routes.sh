#!/usr/bin/env bash
# The saved-request routes, signed in as the owner of a workspace holding 50
# tabs:
# - SQLite: GET /api/tabs/{id}, GET /api/tabs?env_id=x&workspace_id=W and
#   POST /api/tabs (a new tab in W each time) on the route table over the
#   in-memory store (bench program), beside the Node.js peer of bench/peer/ on
#   a WAL file holding the same rows and running the same statements (the
#   token lookup, then what the server prints for the route), wrk -c$CONNS;
# - PostgreSQL: GET /api/tabs?env_id=x&workspace_id=W on a throwaway cluster
#   (POSTGRES_MAX_CONNECTIONS = wrk -c = pgbench -c = PG_CLIENTS) beside
#   pgbench -M extended running the token's user row and the list statement
#   with the same values; POST /api/tabs on the default pool of POST_POOL (5)
#   with wrk -c$POST_CONNS (64), beside pgbench -M prepared and -M extended
#   (-c$POST_POOL) running the eight statements the route runs on the cloud
#   database with the route's values.
# Medians of ROUNDS rounds; the server and its reference on the same CPUs.
#
#   bash bench/tab_routes.sh              # ENGINES="sqlite postgres"
#
# Needs wrk, postgresql-15 (pgbench, initdb), node and npm, python3.
PG_CLIENTS=${PG_CLIENTS:-32}
POST_POOL=${POST_POOL:-5}      # POST /api/tabs on PostgreSQL: the default pool = pgbench clients
POST_CONNS=${POST_CONNS:-64}
ENGINES=${ENGINES:-sqlite postgres}
source "$(dirname "$0")/route_bench.sh"

echo "$TOKEN_STATEMENT" >"$WORK/token.sql"
write_statements get_tab list_tabs_of_workspace insert_owner workspace_access insert_workspace find_environment \
  insert_environment upsert_tab_fields insert_tab clear_tombstone insert_sync_log

TOKEN=wcbph_ije_5b1f3c9e-8d2a-4e6f-a1b3-c5d7e9f1a3b5
python3 - "$WORK" "$TOKEN" <<'PY'
import sys
work, token = sys.argv[1], sys.argv[2]
def q(v): return "NULL" if v is None else "'" + v.replace("'", "''") + "'"
for engine, true in (("pg", "TRUE"), ("sqlite", "1")):
    with open(f"{work}/seed_{engine}.sql", "w") as f:
        f.write("BEGIN;\n")
        f.write(f"INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
                f"VALUES ('u_bench', 'Bench', 'bench@example.test', '', {true}, {true}, {q(token)});\n")
        f.write(f"INSERT INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
                f"VALUES ('w_bench', 'u_bench', 'Bench', 'Personal', {true});\n")
        f.write(f"INSERT INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
                f"VALUES ('w_check', 'u_bench', 'Check', 'Personal', {true});\n")
        for env, ws in (("env_bench", "w_bench"), ("env_check", "w_check")):
            f.write("INSERT INTO tbl_app_environments (id, user_id, workspace_id, name, color_code, icons) "
                    f"VALUES ('{env}', 'u_bench', '{ws}', 'Dev', '#10b981', 'globe');\n")
        headers = q('[{"key":"Accept","value":"application/json"}]')
        for i in range(50):
            payload = q('{"page": %d}' % i)
            f.write(f"INSERT INTO tbl_new_tab (id, app_env_id, name, method_name, payload, headers, protocol, body_type, "
                    f"is_active, workspace_id, created_at) VALUES ('t_{i:03d}', 'env_bench', 'Request {i}', 'GET', "
                    f"{payload}, {headers}, 'http', 'json', {true}, 'w_bench', "
                    f"'2024-01-01 00:{i // 60:02d}:{i % 60:02d}');\n")
        f.write("COMMIT;\n")
PY
cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"app_env_id":"Dev","name":"Bench request","method_name":"POST","workspace_id":"w_bench",' ..
           '"payload":"{\\"a\\":1}","headers":"[]"}'
LUA

# Replies as the routes answer them: a tab, the list of 50, a new tab (in
# another workspace, so that the list stays at 50).
check_replies() {
  python3 - "$1" "$TOKEN" <<'PY'
import json, sys, urllib.request
base, token = sys.argv[1], sys.argv[2]
def call(path, body=None):
    req = urllib.request.Request(base + path, data=body, headers={"Authorization": "Bearer " + token,
                                                                  "Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(req))
one = call("/api/tabs/t_025")
assert one["id"] == "t_025" and one["is_active"] is True and len(one) == 16, one
rows = call("/api/tabs?env_id=x&workspace_id=w_bench")
assert len(rows) == 50 and [r["id"] for r in rows] == sorted(r["id"] for r in rows), len(rows)
made = call("/api/tabs", b'{"app_env_id":"Dev","name":"Check","method_name":"GET","workspace_id":"w_check"}')
assert made["app_env_id"] == "env_check" and made["workspace_id"] == "w_check", made
PY
}

bench_sqlite() {
  start_local_pair "$WORK/seed_sqlite.sql"
  local k="http://127.0.0.1:$KORVI_PORT" n="http://127.0.0.1:$PEER_PORT"
  check_replies "$k"; check_replies "$n"
  echo "SQLite  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS workers=$PROCS (server and peer)"
  local route path
  for route in get list post; do
    local args=()
    case $route in
      get) path=/api/tabs/t_025 ;;
      list) path="/api/tabs?env_id=x&workspace_id=w_bench" ;;
      post) path=/api/tabs; args=(-s "$WORK/post.lua") ;;
    esac
    echo "  $route $path"
    INDENT="    " compare_with_peer "$k$path" "$n$path" "${args[@]}"
  done
}

bench_postgres() {
  local CONNS=$PG_CLIENTS
  start_postgres
  start_cloud_server "$PG_CLIENTS"
  seed_postgres "$WORK/seed_pg.sql"
  {
    echo "$TOKEN_STATEMENT"
    sed -e 's/\$1/:uid/g; s/\$2/:email/g; s/\$3/NULL/g; s/\$4/:pattern/g; s/\$5/:ws/g' -e 's/$/;/' \
      "$WORK/statements/list_tabs_of_workspace.pg.sql"
  } >"$WORK/route.sql"
  local url="http://127.0.0.1:$KORVI_PORT/api/tabs?env_id=x&workspace_id=w_bench"
  check_replies "http://127.0.0.1:$KORVI_PORT"
  cat <<REPORT
PostgreSQL  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS pool=$PG_CLIENTS pgbench -c$PG_CLIENTS -j4
  list GET /api/tabs?env_id=x&workspace_id=w_bench (50 tabs)
REPORT
  INDENT="    " compare_with_pgbench "$url" "$WORK/route.sql" -D token="$TOKEN" -D uid=u_bench -D email=bench@example.test \
    -D pattern=%@placeholder.invalid -D ws=w_bench
  kill "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  rm -f "$WORK/pg-server.out"

  # POST /api/tabs on the default pool: the statements it runs on the cloud
  # database once the token is known (the user, the owner, workspace and
  # environment rows it makes sure of, the tab, its read-back), each with the
  # route's values; a new tab id per transaction.
  # A table of a steady size, analysed, before any plan is made: growing
  # from 50 rows within the first round would leave the plans of the empty
  # table in use on one side and not on the other.
  psql_bench -c "INSERT INTO tbl_new_tab (id, app_env_id, name, method_name, is_active, workspace_id)
                 SELECT 'seed_' || i, 'env_check', 'Seed', 'GET', TRUE, 'w_check' FROM generate_series(1, 100000) AS i" \
    -c "ANALYZE" >/dev/null
  local PG_CLIENTS=$POST_POOL
  start_cloud_server "$POST_POOL"
  python3 - "$WORK" <<'PY'
import re, sys
work = sys.argv[1]
def pg(name):
    return open(f"{work}/statements/{name}.pg.sql").read().strip()
steps = [
    ("insert_owner", ["uid", "placeholder"]),
    ("workspace_access", ["uid", "email", "shared", "pattern", "ws"]),
    ("insert_workspace", ["ws", "uid", "wsname"]),
    ("find_environment", ["ws", "zero", "uid", "env"]),
    ("insert_environment", ["envid", "uid", "ws", "env"]),
    ("insert_tab", ["tab", "envid", "NULL", "tname", "method", "NULL", "payload", "headers", "NULL", "NULL", "NULL",
                    "proto", "btype", "ws"]),
    ("get_tab", ["uid", "email", "shared", "pattern", "tab"]),
]
with open(f"{work}/post.pg.sql", "w") as f:
    f.write("\\set tab random(1, 1000000000000)\n")
    f.write(open(f"{work}/token.sql").read())
    for name, values in steps:
        text = re.sub(r"\$(\d+)", lambda m: values[int(m.group(1)) - 1] if values[int(m.group(1)) - 1] == "NULL"
                      else ":" + values[int(m.group(1)) - 1], pg(name))
        f.write(text + ";\n")
PY
  cat <<REPORT
  post POST /api/tabs (a new tab in w_bench each time): connections=$POST_CONNS pool=$POST_POOL pgbench -c$POST_POOL -j4
REPORT
  CONNS=$POST_CONNS WRK_ARGS="-s $WORK/post.lua" PGBENCH_MODES="prepared extended" INDENT="    " \
    compare_with_pgbench "http://127.0.0.1:$KORVI_PORT/api/tabs" "$WORK/post.pg.sql" -D token="$TOKEN" -D uid=u_bench \
    -D placeholder=u_bench@placeholder.invalid -D email=bench@example.test -D pattern=%@placeholder.invalid -D ws=w_bench \
    -D shared=no-such-user -D wsname=dev -D zero=0 -D env=Dev -D envid=env_bench -D tname="Bench request" -D method=POST \
    -D payload='{"a":1}' -D headers='[]' -D proto=http -D btype=none
}

for engine in $ENGINES; do "bench_$engine"; done
