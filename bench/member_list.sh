#!/usr/bin/env bash
# GET /api/workspaces/{id}/members (50 members, 50 open invitations listed, 10
# more invitations to members' addresses left out) and GET
# /api/workspaces/{id}/feature-flags (30 flags) as an Editor member, among 20
# other workspaces of the same size, wrk -c$CONNS:
# - SQLite: the route table over the in-memory store (bench program) beside
#   the Node.js peer of bench/peer/ on a WAL file holding the same rows and
#   running the same statements (the token's user row, the access check, for
#   the members the read for expired invitations and, when it finds one, their
#   purge, the list);
# - PostgreSQL: the server on a throwaway cluster (POSTGRES_MAX_CONNECTIONS =
#   PG_CLIENTS, 16) beside pgbench -M extended with as many clients running the
#   token's user row, the access check and the list with the same values (the
#   cloud list has no purge).
# Medians of ROUNDS rounds; the server and its reference on the same CPUs.
#
#   bash bench/member_list.sh              # ENGINES="sqlite postgres"
#
# Needs wrk, postgresql-15 (pgbench, initdb), node and npm, python3.
PG_CLIENTS=${PG_CLIENTS:-16}
ENGINES=${ENGINES:-sqlite postgres}
source "$(dirname "$0")/route_bench.sh"

write_statements workspace_access invite_stale invite_purge member_list feature_flag_list

TOKEN=wcbph_ije_7d1e3f5a-9b2c-4d6e-8f0a-1b3c5d7e9f2a
WS=w_bench
python3 - "$WORK" "$TOKEN" <<'PY'
import sys
work, token = sys.argv[1], sys.argv[2]
def q(v): return "NULL" if v is None else "'" + v.replace("'", "''") + "'"
for engine, true in (("pg", "TRUE"), ("sqlite", "1")):
    with open(f"{work}/seed_{engine}.sql", "w") as f:
        f.write("BEGIN;\n")
        user = ("INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
                "VALUES ({}, {}, {}, '', " + true + ", " + true + ", {});\n")
        f.write(user.format(q("u_bench"), q("Bench"), q("bench@example.test"), q(token)))
        f.write(user.format(q("u_owner"), q("Owner"), q("owner@example.test"), "NULL"))
        for w in ["w_bench"] + [f"w_{n:03d}" for n in range(20)]:
            f.write(f"INSERT INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
                    f"VALUES ({q(w)}, 'u_owner', {q(w)}, 'Team', {true});\n")
            for i in range(50):
                uid, email = (("u_bench", "bench@example.test") if w == "w_bench" and i == 0
                              else (f"u_{w}_{i}", f"member{i}.{w}@example.test"))
                f.write(f"INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, "
                        f"joined_at, feature_overrides) VALUES ({q(f'm_{w}_{i}')}, {q(w)}, {q(uid)}, "
                        f"{q(f'Member {i}')}, {q(email)}, 'Editor', 'active', {1700000000000 + 2000 * i}, NULL);\n")
            for i in range(60):
                # The last 10 go to members' addresses in upper case: not listed.
                invitee = f"invitee{i}.{w}@example.test" if i < 50 else f"MEMBER{i - 49}.{w.upper()}@EXAMPLE.TEST"
                if i < 25 and w == "w_bench":
                    f.write(user.format(q(f"u_inv_{i}"), q(f"Invitee {i}"), q(invitee), "NULL"))
                f.write(f"INSERT INTO tbl_workspace_invites (id, workspace_id, workspace_name, inviter_user_id, "
                        f"inviter_email, invitee_email, invitee_user_id, role, invite_code, status, created_at, "
                        f"expires_at) VALUES ({q(f'i_{w}_{i}')}, {q(w)}, {q(w)}, 'u_owner', 'owner@example.test', "
                        f"{q(invitee)}, NULL, 'Editor', NULL, 'pending', {1700000001 + 2 * i}, 4102444800);\n")
            for i in range(30):
                f.write(f"INSERT INTO tbl_workspace_feature_flags (id, workspace_id, feature_key, is_enabled, "
                        f"updated_at) VALUES ({q(f'{w}_flag_{i}')}, {q(w)}, {q(f'flag_{i}')}, {i % 2}, "
                        f"{1700000000000 + i});\n")
        f.write("COMMIT;\n")
PY

# The replies as the routes answer them.
check_replies() {
  python3 - "$1" "$TOKEN" "$WS" <<'PY'
import json, sys, urllib.request
base, token, ws = sys.argv[1:4]
def get(path):
    req = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + token})
    return json.load(urllib.request.urlopen(req))
members = get(f"/api/workspaces/{ws}/members")
assert len(members) == 100 and sum(m["status"] == "invited" for m in members) == 50, len(members)
assert [m["joined_at"] for m in members] == sorted(m["joined_at"] for m in members)
assert len(members[0]) == 9 and members[1]["name"] == "Invitee 0", members[:2]
flags = get(f"/api/workspaces/{ws}/feature-flags")
assert len(flags) == 30 and sum(f["is_enabled"] for f in flags) == 15, flags[:2]
PY
}

ROUTES=("/api/workspaces/$WS/members" "/api/workspaces/$WS/feature-flags")

bench_sqlite() {
  start_local_pair "$WORK/seed_sqlite.sql"
  check_replies "http://127.0.0.1:$KORVI_PORT"; check_replies "http://127.0.0.1:$PEER_PORT"
  local route
  for route in "${ROUTES[@]}"; do
    local k="http://127.0.0.1:$KORVI_PORT$route" n="http://127.0.0.1:$PEER_PORT$route"
    echo "SQLite $route  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS workers=$PROCS (server and peer)"
    compare_with_peer "$k" "$n"
  done
}

bench_postgres() {
  start_postgres
  start_cloud_server "$PG_CLIENTS"
  seed_postgres "$WORK/seed_pg.sql"
  # The token's user row and the access check (shared user unset: NULL), then the list.
  local binds='s/\$1/:uid/g; s/\$2/:email/g; s/\$3/NULL/g; s/\$4/:pattern/g; s/\$5/:ws/g'
  local name scripts=()
  for name in member_list feature_flag_list; do
    {
      echo "$TOKEN_STATEMENT"
      sed -e "$binds" -e 's/$/;/' "$WORK/statements/workspace_access.pg.sql"
      sed -e 's/\$1/:ws/g' -e 's/$/;/' "$WORK/statements/$name.pg.sql"
    } >"$WORK/$name.pgbench.sql"
    scripts+=("$WORK/$name.pgbench.sql")
  done
  check_replies "http://127.0.0.1:$KORVI_PORT"
  local i
  for i in 0 1; do
    local url="http://127.0.0.1:$KORVI_PORT${ROUTES[$i]}"
    echo "PostgreSQL ${ROUTES[$i]}  rounds=$ROUNDS duration=${DURATION}s connections=$CONNS pool=$PG_CLIENTS pgbench -c$PG_CLIENTS -j4"
    compare_with_pgbench "$url" "${scripts[$i]}" -D token="$TOKEN" -D uid=u_bench -D email=bench@example.test \
      -D pattern=%@placeholder.invalid -D ws="$WS"
  done
}

for engine in $ENGINES; do "bench_$engine"; done
