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
ENGINES=${ENGINES:-postgres sqlite}
PG_CLIENTS=${PG_CLIENTS:-16}
source "$(dirname "$0")/route_bench.sh"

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
write_statements workspace_list

check_reply() {
  local body
  body=$(curl -s -H "Authorization: Bearer $TOKEN" "$1")
  python3 -c 'import json,sys; rows=json.loads(sys.argv[1]); assert len(rows)==85, len(rows); assert all(r["password"] is None for r in rows)' "$body"
}

bench_postgres() {
  start_postgres 100
  start_cloud_server "$PG_CLIENTS"
  seed_postgres "$WORK/seed_pg.sql"

  # The route's two statements with its values; the shared user id is unset (NULL).
  {
    echo "$TOKEN_STATEMENT"
    sed -e 's/\$1/:uid/g; s/\$2/:email/g; s/\$3/NULL/g; s/\$4/:pattern/g' -e 's/$/;/' "$WORK/statements/workspace_list.pg.sql"
  } >"$WORK/route.sql"
  local url="http://127.0.0.1:$KORVI_PORT/api/workspaces"
  check_reply "$url"
  echo "PostgreSQL  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS pool=$PG_CLIENTS pgbench -c$PG_CLIENTS -j4"
  compare_with_pgbench "$url" "$WORK/route.sql" -D token="$TOKEN" -D uid=u_bench \
    -D email=bench@example.test -D pattern=%@placeholder.invalid
}

bench_sqlite() {
  start_local_pair "$WORK/seed_sqlite.sql"
  local k="http://127.0.0.1:$KORVI_PORT/api/workspaces" n="http://127.0.0.1:$PEER_PORT/api/workspaces"
  check_reply "$k"; check_reply "$n"
  echo "SQLite  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS workers=$PROCS (server and peer)"
  compare_with_peer "$k" "$n"
}

for engine in $ENGINES; do "bench_$engine"; done
