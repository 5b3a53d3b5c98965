#!/usr/bin/env bash
# Serves the same 4 KiB file from static/ through this server and through nginx (same worker
# count as cores, access log on) and measures both with wrk at the same connection count; then
# GET "/" (the anonymous home page) against the static rate of the same run.
# Usage: bench/http_vs_nginx.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=${2:-64}
threads=$(nproc)

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target members >/dev/null

work=$(mktemp -d)
head -c 4096 /dev/urandom | base64 -w 76 | head -c 4096 > static/bench-4k.txt
trap 'kill $(jobs -p) 2>/dev/null || true; [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work" static/bench-4k.txt' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(free_port)
theirs=$(free_port)

SESSION_KEY=0123456789abcdef STRIPE_SECRET_KEY=x STRIPE_WEBHOOK_SECRET=x \
DATABASE_URL="postgres://bench@127.0.0.1:1/bench?sslmode=disable" \
  build-bench/members -addr="127.0.0.1:$ours" 2>"$work/members.log" &

mkdir -p "$work/logs"
cat > "$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $work/logs/access.log;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$theirs;
    location /static/ { alias $PWD/static/; }
  }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/logs/error.log"
sleep 1

rate() { wrk -t "$threads" -c "$conns" -d "${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
wrk -t 1 -c 4 -d 1s "http://127.0.0.1:$ours/static/bench-4k.txt" >/dev/null   # warm up
static_ours=$(rate "http://127.0.0.1:$ours/static/bench-4k.txt")
static_nginx=$(rate "http://127.0.0.1:$theirs/static/bench-4k.txt")
home_ours=$(rate "http://127.0.0.1:$ours/")

printf 'static 4 KiB  members %10.0f req/s   nginx %10.0f req/s   ratio %.2f (goal >= 1.0)\n' \
  "$static_ours" "$static_nginx" "$(awk -v a="$static_ours" -v b="$static_nginx" 'BEGIN{print a/b}')"
printf 'GET /         members %10.0f req/s   static %9.0f req/s   ratio %.2f (goal >= 0.5)\n' \
  "$home_ours" "$static_ours" "$(awk -v a="$home_ours" -v b="$static_ours" 'BEGIN{print a/b}')"
