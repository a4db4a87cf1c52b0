#!/usr/bin/env bash
# GET /health with keep-alive, the server beside nginx answering the same fixed
# text with the same number of worker threads, both pinned to the same CPUs:
# HTTP/1.1 with wrk, h2c (prior knowledge) with h2load. Then the server's idle
# memory and what 10,000 idle keep-alive connections add.
#
#   bash bench/run.sh              # THREADS=4 DURATION=10 CONNS=64 ROUNDS=3
#
# THREADS is the number of CPUs both get (the server runs one worker per CPU of
# its affinity mask, nginx as many worker processes); figures are medians of
# ROUNDS rounds, the two servers taking turns within each round.
#
# Needs wrk, h2load and nginx (apt-get install wrk nghttp2-client nginx-light).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build-bench}
THREADS=${THREADS:-4}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
STREAMS=${STREAMS:-10}
IDLE_CONNS=${IDLE_CONNS:-10000}
SERVER_CPUS=${SERVER_CPUS:-8-$((8 + THREADS - 1))}
LOAD_CPUS=${LOAD_CPUS:-12-14}
LOAD_THREADS=${LOAD_THREADS:-3}
NGINX_H1=${NGINX_H1:-18080}
NGINX_H2=${NGINX_H2:-18081}

for tool in wrk h2load nginx taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD" -j 6 --target korvi_server >/dev/null

WORK=$(mktemp -d /tmp/korvi-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The server, SQLite only (an empty POSTGRES_URL fails at once).
(cd "$WORK" && POSTGRES_URL= SERVER_PORT=0 exec taskset -c "$SERVER_CPUS" "$BUILD/korvi_server" >server.out 2>server.err) &
SERVER_PID=$!
pids+=("$SERVER_PID")
for _ in $(seq 100); do grep -q "listening on" "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/.*listening on http:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$WORK/server.out")
[ -n "$PORT" ] || { cat "$WORK/server.err"; exit 1; }

mkdir -p "$WORK/nginx"
cat >"$WORK/nginx.conf" <<CONF
worker_processes $THREADS;
worker_rlimit_nofile 16384;
daemon on;
pid $WORK/nginx.pid;
error_log $WORK/nginx/error.log error;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_H1;
    location = /health { default_type "text/plain; charset=utf-8"; return 200 "Korvi API is active"; }
  }
  server {
    listen 127.0.0.1:$NGINX_H2 http2;
    location = /health { default_type "text/plain; charset=utf-8"; return 200 "Korvi API is active"; }
  }
}
CONF
taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx.conf" -p "$WORK/nginx"
sleep 0.5

load() { taskset -c "$LOAD_CPUS" "$@"; }

# wrk: requests/s and the 99th percentile latency in ms.
run_wrk() {
  local out
  out=$(load wrk -t"$LOAD_THREADS" -c"$CONNS" -d"${DURATION}s" --latency "$1")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

# h2load: requests/s and the 99th percentile of the logged request times in ms.
run_h2load() {
  local log="$WORK/h2load.log" out
  out=$(load h2load -t"$LOAD_THREADS" -c"$CONNS" -m"$STREAMS" -D "$DURATION" --log-file="$log" "$1")
  local rps p99
  rps=$(sed -n 's/.*finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  p99=$(awk '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", a[i]/1000}')
  rm -f "$log"
  echo "$rps $p99"
}

# warm up
load wrk -t2 -c16 -d2s "http://127.0.0.1:$PORT/health" >/dev/null
load wrk -t2 -c16 -d2s "http://127.0.0.1:$NGINX_H1/health" >/dev/null

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
k1=(); k1p=(); n1=(); n1p=(); k2=(); k2p=(); n2=(); n2p=()
for _ in $(seq "$ROUNDS"); do
  read -r a b < <(run_wrk "http://127.0.0.1:$PORT/health"); k1+=("$a"); k1p+=("$b")
  read -r a b < <(run_wrk "http://127.0.0.1:$NGINX_H1/health"); n1+=("$a"); n1p+=("$b")
  read -r a b < <(run_h2load "http://127.0.0.1:$PORT/health"); k2+=("$a"); k2p+=("$b")
  read -r a b < <(run_h2load "http://127.0.0.1:$NGINX_H2/health"); n2+=("$a"); n2p+=("$b")
done
k1_rps=$(median "${k1[@]}"); k1_p99=$(median "${k1p[@]}"); n1_rps=$(median "${n1[@]}"); n1_p99=$(median "${n1p[@]}")
k2_rps=$(median "${k2[@]}"); k2_p99=$(median "${k2p[@]}"); n2_rps=$(median "${n2[@]}"); n2_p99=$(median "${n2p[@]}")

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
idle_kb=$(rss_kb "$SERVER_PID")

# 10,000 idle keep-alive connections, each after one request.
python3 - "$PORT" "$IDLE_CONNS" "$SERVER_PID" <<'PY' >"$WORK/idle.txt"
import socket, sys, time
port, n, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"): return int(line.split()[1])
before = rss()
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    socks.append(s)
for s in socks:
    data = b""
    while b"Korvi API is active" not in data:
        data += s.recv(4096)
time.sleep(1)
print(before, rss(), len(socks))
PY
read -r before_kb with_kb opened <"$WORK/idle.txt"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
cat <<REPORT
threads=$THREADS connections=$CONNS duration=${DURATION}s h2-streams-per-connection=$STREAMS rounds=$ROUNDS (medians)
rounds: HTTP/1.1 korvi ${k1[*]} / nginx ${n1[*]}; h2c korvi ${k2[*]} / nginx ${n2[*]}
protocol  server  req/s         p99 ms
HTTP/1.1  korvi   $k1_rps       $k1_p99
HTTP/1.1  nginx   $n1_rps       $n1_p99
h2c       korvi   $k2_rps       $k2_p99
h2c       nginx   $n2_rps       $n2_p99
ratio req/s (korvi/nginx): HTTP/1.1 $(ratio "$k1_rps" "$n1_rps"), h2c $(ratio "$k2_rps" "$n2_rps")
ratio p99 (korvi/nginx):   HTTP/1.1 $(ratio "$k1_p99" "$n1_p99"), h2c $(ratio "$k2_p99" "$n2_p99")
idle RSS: $((idle_kb / 1024)) MB
$opened idle keep-alive connections: +$(((with_kb - before_kb) / 1024)) MB (from $((before_kb / 1024)) MB to $((with_kb / 1024)) MB)
REPORT
