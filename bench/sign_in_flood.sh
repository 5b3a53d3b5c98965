#!/usr/bin/env bash
# A sign-in flood must not take the site down: HTTP/2 POST "/login" streams reset right after
# their body, from THREADS client threads for SECONDS, against the production server (TLS) of a
# Release build, while "/" and a static file are fetched over HTTP/1.1 and HTTP/2. Prints their
# latency during the flood (goal: under 100 ms at the 99th percentile) and how soon after the
# flood a member signs in again (goal: within a second). bench/sign_in_flood.cpp does the work.
#
#   bench/sign_in_flood.sh [SECONDS, default 15] [THREADS, default 4]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds=${1:-15}
threads=${2:-4}
[[ $seconds =~ ^[1-9][0-9]*$ && $threads =~ ^[1-9][0-9]?$ ]] ||
  { echo "SECONDS and THREADS must be positive whole numbers" >&2; exit 2; }

build_release
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -DNDEBUG -I"$root/tests" "$root/bench/sign_in_flood.cpp" \
  $(pkg-config --cflags --libs libnghttp2 libcurl openssl) -pthread -o "$bench_tmp/sign_in_flood"
start_pg

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$bench_tmp/key.pem" -out "$bench_tmp/cert.pem" 2>/dev/null
port=$(free_port)
(cd "$root" && SESSION_KEY=0123456789abcdef STRIPE_SECRET_KEY= STRIPE_WEBHOOK_SECRET=whsec_bench \
  exec "$build/members" -production -prodaddr="127.0.0.1:$port" -baseurl="https://127.0.0.1:$port" \
  -certfile="$bench_tmp/cert.pem" -keyfile="$bench_tmp/key.pem" 2>"$bench_tmp/members.log") &
bench_pids+=($!)
url=https://127.0.0.1:$port
for _ in $(seq 100); do curl -sk -o /dev/null "$url/" && break; sleep 0.1; done

status=$(curl -sk -o /dev/null -w '%{http_code}' \
  -d "username=flooded&password=amber-lantern-42&firstname=F&lastname=Lood&email=flooded@example.com" \
  "$url/register")
[[ $status == 303 ]] || { echo "registration answered $status:" >&2; cat "$bench_tmp/members.log" >&2; exit 1; }

echo "Release build, $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench_tmp/sign_in_flood" "$port" flooded amber-lantern-42 "$seconds" "$threads"
