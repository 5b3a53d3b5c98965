#!/usr/bin/env bash
# A sign-in flood must not starve real members: CONNECTIONS plain HTTP/1.1 keep-alive connections
# post wrong sign-ins for SECONDS from ADDRESSES client addresses (X-Forwarded-For, with the
# server trusting 127.0.0.1 as its proxy), while a member signs in 20 times, each from a fresh
# address. Goal: at least 19 of the 20 succeed, each within 2 s. Loopback only; everything
# started is stopped at the end. bench/sign_in_flood_h1.cpp does the work.
#
#   bench/sign_in_flood_h1.sh [SECONDS, default 30] [CONNECTIONS, default 2000] [ADDRESSES, default 50]
#
# BENCH_BUILD_DIR picks the Release build to measure (default build-bench, built if missing).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds=${1:-30}
connections=${2:-2000}
addresses=${3:-50}
[[ $seconds =~ ^[1-9][0-9]{0,2}$ && $connections =~ ^[1-9][0-9]{0,4}$ && $addresses =~ ^[1-9][0-9]{0,4}$ ]] ||
  { echo "SECONDS, CONNECTIONS and ADDRESSES must be positive whole numbers" >&2; exit 2; }

[[ -x $build/members ]] || build_release
g++ -std=c++20 -O2 -DNDEBUG "$root/bench/sign_in_flood_h1.cpp" $(pkg-config --cflags --libs libcurl) -pthread \
  -o "$bench_tmp/sign_in_flood_h1"
ulimit -n 16384
start_pg
TRUSTED_PROXIES=127.0.0.1 start_members
port=${MEMBERS_URL##*:}

status=$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Forwarded-For: 198.51.100.1' \
  -d "username=flooded&password=amber-lantern-42&firstname=F&lastname=Lood&email=flooded@example.com" \
  "$MEMBERS_URL/register")
[[ $status == 303 ]] || { echo "registration answered $status:" >&2; cat "$bench_tmp/members.log" >&2; exit 1; }

echo "Release build $build, $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
timeout $((seconds + 60)) "$bench_tmp/sign_in_flood_h1" "$port" flooded amber-lantern-42 "$seconds" "$connections" "$addresses"
