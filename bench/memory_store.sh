#!/usr/bin/env bash
# The in-memory store itself, on the route table (bench program route_server):
# - scaling: GET /api/auth/me (the session cache hit and the user lookup) with
#   the server on 1, 2 and 4 of SERVER_CPUS, wrk -c$CONNS on LOAD_CPUS;
# - growth: POST /api/auth/logout (token check, user lookup, clearing the
#   token, dropping its sessions), each request with a token used once, at
#   5,000 and at 100,000 accounts: LOGOUTS requests one at a time, and as many
#   over 64 connections (bench/request_replay.cpp), a fresh server each round;
# - memory: peak RSS of the server holding 100,000 accounts and 10,000 tabs
#   after a short load, and the bytes its store holds on the memory file
#   system (the unlinked files it keeps open), after the seed and one write.
# With BASE_BUILD (a build-bench folder of another commit) every part runs
# for that build too, side by side. Medians of ROUNDS rounds.
#
#   SERVER_CPUS=0-3 LOAD_CPUS=4-6 BASE_BUILD=../i29-base/build-bench bash bench/memory_store.sh
#
# Needs wrk, python3, curl.
PARTS=${PARTS:-scaling growth memory}
LOGOUTS=${LOGOUTS:-2400}
source "$(dirname "$0")/route_bench.sh"
cmake --build "$BUILD" -j 6 --target request_replay >/dev/null
REPLAY=$BUILD/bench/request_replay
BASE_BUILD=${BASE_BUILD:-}
builds=("$BUILD")
[ -n "$BASE_BUILD" ] && builds+=("$(cd "$BASE_BUILD" && pwd)")

# Accounts u_0 .. u_{N-1} holding the tokens tok_0 ..; the signed-in tok_me;
# with a second argument, that many tabs in one workspace of u_me.
write_seed() {
  local users=$1 tabs=${2:-0}
  cat <<SQL
BEGIN;
INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token)
  VALUES ('u_me', 'Me', 'me@example.test', '', 1, 1, 'tok_me');
INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $users - 1)
  SELECT 'u_' || i, 'User', 'u' || i || '@example.test', '', 1, 1, 'tok_' || i FROM n;
INSERT INTO tbl_wordspace (id, user_id, name, "type", is_active) VALUES ('w_me', 'u_me', 'Mine', 'Personal', 1);
INSERT INTO tbl_app_environments (id, user_id, workspace_id, name, color_code, icons)
  VALUES ('env_me', 'u_me', 'w_me', 'Dev', '#10b981', 'globe');
INSERT INTO tbl_new_tab (id, app_env_id, name, method_name, payload, headers, protocol, body_type, is_active, workspace_id)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $tabs - 1)
  SELECT printf('t_%05d', i), 'env_me', 'Request ' || i, 'GET', '{"page": ' || i || '}',
         '[{"key":"Accept","value":"application/json"}]', 'http', 'json', 1, 'w_me' FROM n WHERE $tabs > 0;
COMMIT;
SQL
}

# route_server of build $1 over seed $2 on the CPUs $3; sets PORT and PID.
start_route_server() {
  PORT=$(free_port)
  rm -f "$WORK/peer.db"* "$WORK/route.out"
  (cd "$WORK" && exec taskset -c "$3" "$1/bench/route_server" serve "$2" "$WORK/peer.db" "$PORT" \
    >"$WORK/route.out" 2>"$WORK/route.err") &
  PID=$!
  pids+=("$PID")
  wait_for "$WORK/route.out" "listening on"
}
stop_route_server() { kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; }
# The first N CPUs of SERVER_CPUS.
first_cpus() { taskset -c "$SERVER_CPUS" python3 -c 'import os,sys; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])))' "$1"; }
name_of() { git -C "$1/.." log -1 --format=%h 2>/dev/null || basename "$(dirname "$1")"; }

TOKEN=tok_me
scaling() {
  write_seed 1000 >"$WORK/scaling.sql"
  local build cpus
  for build in "${builds[@]}"; do
    echo "scaling, build $(name_of "$build"): GET /api/auth/me, wrk -t3 -c$CONNS ${DURATION}s, medians of $ROUNDS"
    local one=""
    for n in 1 2 4; do
      cpus=$(first_cpus "$n")
      start_route_server "$build" "$WORK/scaling.sql" "$cpus"
      warm_up "http://127.0.0.1:$PORT/api/auth/me"
      local rps=() p99=() r p
      for _ in $(seq "$ROUNDS"); do read -r r p < <(run_wrk "http://127.0.0.1:$PORT/api/auth/me"); rps+=("$r"); p99+=("$p"); done
      stop_route_server
      local m; m=$(median "${rps[@]}"); [ -z "$one" ] && one=$m
      echo "  $n CPU ($cpus): req/s ${rps[*]} (median $m), p99 ms ${p99[*]} (median $(median "${p99[@]}")), x$(ratio "$m" "$one") of 1 CPU"
    done
  done
}

growth() {
  local build users
  for build in "${builds[@]}"; do
    echo "growth, build $(name_of "$build"): POST /api/auth/logout, $LOGOUTS requests each way, a fresh server per round, medians of $ROUNDS"
    local base1="" base64=""
    for users in 5000 100000; do
      write_seed "$users" >"$WORK/growth.sql"
      local one=() many=() out
      for _ in $(seq "$ROUNDS"); do
        start_route_server "$build" "$WORK/growth.sql" "$SERVER_CPUS"
        out=$(load "$REPLAY" "$PORT" 1 POST /api/auth/logout tok_ 0 "$LOGOUTS")
        one+=("$(awk '{print $6}' <<<"$out")")
        out=$(load "$REPLAY" "$PORT" 64 POST /api/auth/logout tok_ "$LOGOUTS" "$LOGOUTS")
        many+=("$(awk '{print $6}' <<<"$out")")
        stop_route_server
      done
      local m1 m64; m1=$(median "${one[@]}"); m64=$(median "${many[@]}")
      [ -z "$base1" ] && { base1=$m1; base64=$m64; }
      echo "  $users accounts: one at a time us/logout ${one[*]} (median $m1, x$(ratio "$m1" "$base1") of 5,000);" \
        "64 connections us/logout ${many[*]} (median $m64, x$(ratio "$m64" "$base64") of 5,000)"
    done
  done
}

# VmHWM and VmRSS of the process, and the bytes of the unlinked store files
# it holds open (each file once, however many connections hold it).
memory_of() {
  local hwm rss store
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$1/status"); rss=$(awk '/VmRSS/ {print $2}' "/proc/$1/status")
  store=$(for f in /proc/"$1"/fd/*; do
    case $(readlink "$f") in *" (deleted)") stat -L -c '%i %s' "$f" 2>/dev/null ;; esac
  done | sort -u | awk '{s += $2} END {print s + 0}')
  echo "peak RSS $((hwm / 1024)) MiB, RSS now $((rss / 1024)) MiB, unlinked store files $((store / 1048576)) MiB"
}

memory() {
  write_seed 100000 10000 >"$WORK/memory.sql"
  local build
  for build in "${builds[@]}"; do
    start_route_server "$build" "$WORK/memory.sql" "$SERVER_CPUS"
    # One write after the seed: the WAL starts over and is cut back.
    curl -s -o /dev/null -X POST -H "Authorization: Bearer tok_0" "http://127.0.0.1:$PORT/api/auth/logout"
    echo "memory, build $(name_of "$build"), 100,000 accounts and 10,000 tabs, seeded: $(memory_of "$PID")"
    local CONNS=64 DURATION=5
    run_wrk "http://127.0.0.1:$PORT/api/auth/me" >/dev/null
    run_wrk "http://127.0.0.1:$PORT/api/tabs/t_05000" >/dev/null
    run_wrk "http://127.0.0.1:$PORT/api/tabs?env_id=x&workspace_id=w_me" >/dev/null
    echo "  after 5 s each of me, a tab and the list of 10,000: $(memory_of "$PID")"
    stop_route_server
  done
}

echo "SERVER_CPUS=$SERVER_CPUS LOAD_CPUS=$LOAD_CPUS rounds=$ROUNDS $(uptime | sed 's/.*load/load/')"
for part in $PARTS; do "$part"; done
