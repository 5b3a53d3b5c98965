#!/usr/bin/env bash
# HTTPS throughput and idle-connection memory of the server beside nginx, on a 4 KiB static file:
#   - h2load (HTTP/2 over TLS), the same -c/-m/-n against both;
#   - wrk (HTTP/1.1 over TLS), the same threads/connections/duration against both;
#   - resident memory with IDLE keep-alive TLS connections open (each after one request), and
#     the time a new client then waits for the same file.
# Both servers: a self-signed certificate, worker threads/processes = cores, access log on
# (nginx) and the request log line (ours). Release build in build-bench. Prints figures only.
#
#   bench/h2_tls.sh [REQUESTS=100000] [CLIENTS=32] [STREAMS=10] [SECONDS=10] [IDLE=5000]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
requests=${1:-100000}
clients=${2:-32}
streams=${3:-10}
seconds=${4:-10}
idle=${5:-5000}
cores=$(nproc)
build=${BENCH_BUILD_DIR:-$root/build-bench}

for tool in h2load wrk nginx openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

echo "building (Release) in $build" >&2
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target members -j"$cores" >"$build/h2_tls-build.log" 2>&1 ||
  { cat "$build/h2_tls-build.log" >&2; exit 1; }

work=$(mktemp -d)
ours_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [[ -n $ours_pid ]] && kill "$ours_pid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir -p "$work/static" "$work/logs" "$work/tmp"
head -c 3072 /dev/urandom | base64 -w 0 | head -c 4096 >"$work/static/bench-4k.txt"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

ours=$(free_port)
theirs=$(free_port)
path=/static/bench-4k.txt

(cd "$work" && exec env SESSION_KEY=0123456789abcdef STRIPE_SECRET_KEY=sk_bench \
  STRIPE_WEBHOOK_SECRET=whsec_bench DATABASE_URL="postgres://bench@127.0.0.1:1/bench?sslmode=disable" \
  "$build/members" -production -prodaddr="127.0.0.1:$ours" -certfile="$work/cert.pem" \
  -keyfile="$work/key.pem" 2>"$work/members.log") &
ours_pid=$!

cat >"$work/nginx.conf" <<CONF
worker_processes $cores;
worker_rlimit_nofile 65536;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 16384; }
http {
  access_log $work/logs/access.log;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$theirs ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location /static/ { alias $work/static/; }
  }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/logs/error.log"

for port in "$ours" "$theirs"; do
  for _ in $(seq 50); do
    curl -sk -o /dev/null "https://127.0.0.1:$port$path" && break
    sleep 0.1
  done
done

rss_kib() {  # resident memory of a process and its children, in KiB
  local pids
  pids=$( (echo "$1"; pgrep -P "$1") | paste -sd, -)
  ps -o rss= -p "$pids" | awk '{s += $1} END {print s}'
}

idle_memory() {  # name, port, pid: opens $idle connections and reports memory and a new client
  local name=$1 port=$2 pid=$3 before after waited
  before=$(rss_kib "$pid")
  rm -f "$work/hold" && mkfifo "$work/hold"
  python3 "$root/bench/tls_idle_connections.py" 127.0.0.1 "$port" "$idle" "$path" --tls \
    <"$work/hold" >"$work/idle.out" &
  local opener=$!
  exec 3>"$work/hold"
  while ! grep -q '^open' "$work/idle.out" 2>/dev/null; do
    kill -0 "$opener" 2>/dev/null || { echo "$name: could not open $idle connections" >&2; return; }
    sleep 0.2
  done
  sleep 1
  after=$(rss_kib "$pid")
  waited=$(curl -sk -o /dev/null -w '%{time_total}' "https://127.0.0.1:$port$path")
  exec 3>&-
  wait "$opener" || true
  awk -v n="$name" -v b="$before" -v a="$after" -v c="$idle" -v w="$waited" 'BEGIN {
    printf "%-8s %5d idle TLS connections: RSS %7.1f MiB -> %7.1f MiB, %5.1f KiB each; new client %.1f ms\n",
      n, c, b / 1024, a / 1024, (a - b) / c, w * 1000 }'
}

h2_rate() {
  h2load -n "$requests" -c "$clients" -m "$streams" -t "$cores" "$1" 2>/dev/null |
    awk '/^finished in/ {gsub(",", "", $4); print $4}'
}
wrk_rate() {
  wrk -t "$cores" -c "$clients" -d "${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "cores $cores; file 4 KiB; h2load -n $requests -c $clients -m $streams; wrk -c $clients -d ${seconds}s"
nginx_master=$(cat "$work/nginx.pid")
idle_memory members "$ours" "$ours_pid"
idle_memory nginx "$theirs" "$nginx_master"

h2load -n 2000 -c 4 -m 4 "https://127.0.0.1:$ours$path" >/dev/null 2>&1  # warm up
h2_ours=$(h2_rate "https://127.0.0.1:$ours$path")
h2_nginx=$(h2_rate "https://127.0.0.1:$theirs$path")
printf 'HTTP/2+TLS  members %10.0f req/s   nginx %10.0f req/s   ratio %s\n' \
  "$h2_ours" "$h2_nginx" "$(ratio "$h2_ours" "$h2_nginx")"

w1_ours=$(wrk_rate "https://127.0.0.1:$ours$path")
w1_nginx=$(wrk_rate "https://127.0.0.1:$theirs$path")
printf 'HTTP/1.1+TLS members %9.0f req/s   nginx %10.0f req/s   ratio %s\n' \
  "$w1_ours" "$w1_nginx" "$(ratio "$w1_ours" "$w1_nginx")"
