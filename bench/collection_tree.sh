#!/usr/bin/env bash
# The collection tree against the two lists it is made of, on the in-memory
# store: 1,000 folders (100 collections of 9 folders) and 10,000 tabs created
# through the routes, then GET /api/collections/tree, GET /api/folders and
# GET /api/tabs in turn, wrk -t1 -c1 --latency, ROUNDS rounds of DURATION s.
# Target: the tree's median latency at most 1.2 times the sum of the lists',
# all three measured on one server. Memory: the peak RSS (VmHWM) of a server
# that answered only trees beside one that answered only the lists (one
# DURATION each), both seeded alike.
#
#   bash bench/collection_tree.sh
#
# Needs wrk and python3.
source "$(dirname "$0")/route_bench.sh"

TOKEN=wcbph_ije_0c8e2f4a-6b1d-4d3e-9f5a-7b9c1d3e5f70
cat >"$WORK/seed.sql" <<SQL
INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token)
VALUES ('u_tree', 'Tree', 'tree@example.test', '', 1, 1, '$TOKEN');
SQL

# A server on the seeded store; its port in KORVI_PORT, its pid in SERVER_PID.
start_server() {
  KORVI_PORT=$(free_port)
  (cd "$WORK" && exec taskset -c "$SERVER_CPUS" "$BENCH_SERVER" serve "$WORK/seed.sql" "$WORK/unused-$1.db" \
    "$KORVI_PORT" >"tree-$1.out" 2>"tree-$1.err") &
  SERVER_PID=$!
  pids+=("$SERVER_PID")
  wait_for "$WORK/tree-$1.out" "listening on"
}

# The folders and tabs, created through the routes.
fill() {
  python3 - "http://127.0.0.1:$1" "$TOKEN" <<'PY'
import json, sys, urllib.request
base, token = sys.argv[1], sys.argv[2]
def post(path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(),
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(req))
folders = []
for c in range(100):
    collection = post("/api/folders", {"app_env_id": "Dev", "name": f"Collection {c:03d}"})["id"]
    folders.append(collection)
    for f in range(9):
        folders.append(post("/api/folders", {"app_env_id": "Dev", "name": f"Folder {c:03d}.{f}",
                                             "parent_id": collection})["id"])
for t in range(10000):
    post("/api/tabs", {"app_env_id": "Dev", "name": f"Request {t}", "method_name": "GET",
                       "folder_id": folders[t % len(folders)] if t % 20 else None,
                       "payload": json.dumps({"page": t}), "headers": "[]"})
PY
}

# The median latency of one route in ms.
median_latency() {
  local out
  out=$(load wrk -t1 -c1 -d"${DURATION}s" --latency -H "Authorization: Bearer $TOKEN" "$1")
  grep -q "Non-2xx" <<<"$out" && { echo "non-2xx replies from $1" >&2; exit 1; }
  awk '$1 == "50%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out"
}
peak_rss_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

start_server trees; TREE_PORT=$KORVI_PORT; TREE_PID=$SERVER_PID
start_server lists; LIST_PORT=$KORVI_PORT; LIST_PID=$SERVER_PID
fill "$TREE_PORT" & fill_trees=$!
fill "$LIST_PORT" & fill_lists=$!
wait "$fill_trees" "$fill_lists"
python3 - "http://127.0.0.1:$TREE_PORT" "$TOKEN" <<'PY'
import json, sys, urllib.request
base, token = sys.argv[1], sys.argv[2]
get = lambda p: json.load(urllib.request.urlopen(urllib.request.Request(base + p, headers={"Authorization": "Bearer " + token})))
tree = get("/api/collections/tree?env_id=x")
assert len(tree["folders"]) == 1000, len(tree["folders"])
assert sum(len(f["tabs"]) for f in tree["folders"]) + len(tree["root_tabs"]) == 10000
PY
filled_trees=$(peak_rss_kb "$TREE_PID"); filled_lists=$(peak_rss_kb "$LIST_PID")

# Memory: one server answers only trees, the other only the two lists.
median_latency "http://127.0.0.1:$TREE_PORT/api/collections/tree?env_id=x" >/dev/null
median_latency "http://127.0.0.1:$LIST_PORT/api/folders?env_id=x" >/dev/null
median_latency "http://127.0.0.1:$LIST_PORT/api/tabs?env_id=x" >/dev/null
tree_rss=$(peak_rss_kb "$TREE_PID"); list_rss=$(peak_rss_kb "$LIST_PID")

# Latency: the three routes in turn on one server, over the same rows.
tree_url="http://127.0.0.1:$LIST_PORT/api/collections/tree?env_id=x"
folders_url="http://127.0.0.1:$LIST_PORT/api/folders?env_id=x"
tabs_url="http://127.0.0.1:$LIST_PORT/api/tabs?env_id=x"
trees=() folders=() tabs=() sums=()
for _ in $(seq "$ROUNDS"); do
  t=$(median_latency "$tree_url"); f=$(median_latency "$folders_url"); b=$(median_latency "$tabs_url")
  trees+=("$t"); folders+=("$f"); tabs+=("$b"); sums+=("$(awk -v a="$f" -v b="$b" 'BEGIN {print a + b}')")
done
tm=$(median "${trees[@]}"); sm=$(median "${sums[@]}")
cat <<REPORT
Collection tree  rounds=$ROUNDS duration=${DURATION}s wrk -t1 -c1, 1,000 folders and 10,000 tabs
  tree ms:    ${trees[*]} (median $tm)
  folders ms: ${folders[*]} (median $(median "${folders[@]}"))
  tabs ms:    ${tabs[*]} (median $(median "${tabs[@]}"))
  ratio tree / (folders + tabs): $(ratio "$tm" "$sm")
  peak RSS kB after seeding: trees server $filled_trees, lists server $filled_lists
  peak RSS kB after answering: trees only $tree_rss, lists only $list_rss, ratio $(ratio "$tree_rss" "$list_rss")
REPORT
