#!/usr/bin/env bash
# GET /api/workspaces/invites as a user with 20 pending invitations among
# 10,000 (10 by the user's id, 10 by e-mail in other letter cases, and 5 of
# theirs no longer pending), wrk -c$CONNS:
# - SQLite: the route table over the in-memory store (bench program) beside
#   the Node.js peer of bench/peer/ on a WAL file holding the same rows and
#   running the same statements (the token's user row, the list);
# - PostgreSQL: the server on a throwaway cluster (POSTGRES_MAX_CONNECTIONS =
#   PG_CLIENTS, 16) beside pgbench -M extended with as many clients running the
#   token's user row and the list statement with the same values.
# Medians of ROUNDS rounds; the server and its reference on the same CPUs.
#
#   bash bench/invite_list.sh              # ENGINES="sqlite postgres"
#
# Needs wrk, postgresql-15 (pgbench, initdb), node and npm, python3.
PG_CLIENTS=${PG_CLIENTS:-16}
ENGINES=${ENGINES:-sqlite postgres}
source "$(dirname "$0")/route_bench.sh"

write_statements invite_list

TOKEN=wcbph_ije_3c5e7a9b-1d2f-4a6c-8e0b-2d4f6a8c0e1b
python3 - "$WORK" "$TOKEN" <<'PY'
import random, sys
work, token = sys.argv[1], sys.argv[2]
random.seed(21)
def q(v): return "NULL" if v is None else "'" + v.replace("'", "''") + "'"
invites = []
for i in range(10000):
    ws = f"w_{i % 100:03d}"
    invitee, user, status = f"x{i:05d}@example.test", None, random.choice(["pending", "accepted", "declined"])
    if i < 10: user, invitee, status = "u_bench", "bench@example.test", "pending"
    elif i < 20: invitee, status = ("BENCH@example.test" if i % 2 else "Bench@Example.test"), "pending"
    elif i < 25: user, invitee, status = "u_bench", "bench@example.test", ("accepted", "declined", "expired")[i % 3]
    code = f"{100000 + i:06d}" if user is None else None
    invites.append((f"i_{i:05d}", ws, invitee, user, code, status, 1700000000 + i))
for engine, true in (("pg", "TRUE"), ("sqlite", "1")):
    with open(f"{work}/seed_{engine}.sql", "w") as f:
        f.write("BEGIN;\n")
        f.write(f"INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
                f"VALUES ('u_bench', 'Bench', 'bench@example.test', '', {true}, {true}, {q(token)});\n")
        f.write(f"INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
                f"VALUES ('u_owner', 'Owner', 'owner@example.test', '', {true}, {true});\n")
        for w in range(100):
            f.write(f"INSERT INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
                    f"VALUES ('w_{w:03d}', 'u_owner', 'Workspace {w}', 'Personal', {true});\n")
        for iid, ws, invitee, user, code, status, created in invites:
            f.write(f"INSERT INTO tbl_workspace_invites (id, workspace_id, workspace_name, inviter_user_id, "
                    f"inviter_email, invitee_email, invitee_user_id, role, invite_code, status, created_at, expires_at) "
                    f"VALUES ({q(iid)}, {q(ws)}, 'Workspace', 'u_owner', 'owner@example.test', {q(invitee)}, "
                    f"{q(user)}, 'Editor', {q(code)}, {q(status)}, {created}, {created + 600});\n")
        f.write("COMMIT;\n")
PY

# The reply as the route answers it: the 20, newest first.
check_reply() {
  python3 - "$1" "$TOKEN" <<'PY'
import json, sys, urllib.request
url, token = sys.argv[1], sys.argv[2]
rows = json.load(urllib.request.urlopen(urllib.request.Request(url, headers={"Authorization": "Bearer " + token})))
assert len(rows) == 20 and all(r["status"] == "pending" and len(r) == 12 for r in rows), len(rows)
assert [r["created_at"] for r in rows] == sorted((r["created_at"] for r in rows), reverse=True)
PY
}

bench_sqlite() {
  start_local_pair "$WORK/seed_sqlite.sql"
  local k="http://127.0.0.1:$KORVI_PORT/api/workspaces/invites" n="http://127.0.0.1:$PEER_PORT/api/workspaces/invites"
  check_reply "$k"; check_reply "$n"
  echo "SQLite  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS workers=$PROCS (server and peer)"
  compare_with_peer "$k" "$n"
}

bench_postgres() {
  start_postgres
  start_cloud_server "$PG_CLIENTS"
  seed_postgres "$WORK/seed_pg.sql"
  {
    echo "$TOKEN_STATEMENT"
    sed -e 's/\$1/:uid/g; s/\$2/:email/g' -e 's/$/;/' "$WORK/statements/invite_list.pg.sql"
  } >"$WORK/route.sql"
  local url="http://127.0.0.1:$KORVI_PORT/api/workspaces/invites"
  check_reply "$url"
  echo "PostgreSQL  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS pool=$PG_CLIENTS pgbench -c$PG_CLIENTS -j4"
  compare_with_pgbench "$url" "$WORK/route.sql" -D token="$TOKEN" -D uid=u_bench -D email=bench@example.test
}

for engine in $ENGINES; do "bench_$engine"; done
