#!/usr/bin/env bash
# Instructions per answer of compressing the page of anonymous GET "/" (the real bytes, fetched
# from the Release build in build-bench), with gzip and Brotli at their fastest levels and a
# usual one, to set beside the instructions of the whole request (bench/h2_instructions.sh /).
#
#   bench/page_compression_cost.sh [PATH=/]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
path=${1:-/}
build=${BENCH_BUILD_DIR:-$root/build-bench}
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

g++ -O2 -o "$work/cost" "$root/bench/page_compression_cost.cpp" -lz -lbrotlienc
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$root" && exec env SESSION_KEY=0123456789abcdef STRIPE_SECRET_KEY=sk_bench \
  STRIPE_WEBHOOK_SECRET=whsec_bench STRIPE_API_BASE=http://127.0.0.1:9 \
  DATABASE_URL="postgres://bench@127.0.0.1:1/bench?sslmode=disable" \
  "$build/members" -addr="127.0.0.1:$port" 2>"$work/members.log") &
pid=$!
for _ in $(seq 100); do curl -s -o "$work/page" "http://127.0.0.1:$port$path" && break; sleep 0.1; done

instructions() {  # coding level reps
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$work/cost" "$work/page" "$@" 2>&1 |
    awk '/Collected/ {print $4}'
}
for spec in "gzip 1" "gzip 6" "br 0" "br 1" "br 5"; do
  # shellcheck disable=SC2086
  a=$(instructions $spec 10)
  # shellcheck disable=SC2086
  b=$(instructions $spec 110)
  # shellcheck disable=SC2086
  echo "$("$work/cost" "$work/page" $spec 1): $(((b - a) / 100)) instructions per answer"
done
