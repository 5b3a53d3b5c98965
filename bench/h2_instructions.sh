#!/usr/bin/env bash
# Instructions per request of the server (Release build, under callgrind), over HTTP/2 with TLS,
# production settings and an access log, as bench/compare.sh runs it. Unlike a rate, the figure
# does not move with what else the machine runs. The server gets h2load -n FEW, then -n MANY on
# the same number of connections; callgrind counts each run apart, and the difference divided by
# MANY - FEW is what one more request costs (connection set-up and start-up fall out).
# Also prints the functions that take the most of it (inclusive), with CALLGRIND_TOP=N; the
# profile of the MANY run is kept in CALLGRIND_SAVE=file when set.
#
#   bench/h2_instructions.sh [PATH=/static/bench-h2-4k.txt] [FEW=1000] [MANY=5000] [h2load options]
#   e.g. bench/h2_instructions.sh / 500 2500 -H 'accept-encoding: gzip, br'
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
path=${1:-/static/bench-h2-4k.txt}
few=${2:-1000}
many=${3:-5000}
shift $(($# < 3 ? $# : 3))
top=${CALLGRIND_TOP:-25}
build=${BENCH_BUILD_DIR:-$root/build-bench}

for tool in h2load valgrind callgrind_control callgrind_annotate openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x $build/members ]] || { echo "no $build/members (cmake --build $build --target members)" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work" "$bench_file"
}
trap cleanup EXIT
[[ -n ${KEEP_LOG:-} ]] && trap 'cat "$work/members.log" >&2; cleanup' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# Served from the project folder, as bench/compare.sh does (templates, data files, static/).
bench_file=$root/static/bench-h2-4k.txt
head -c 3072 /dev/urandom | base64 -w 0 | head -c 4096 >"$bench_file"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

(cd "$root" && exec env SESSION_KEY=0123456789abcdef STRIPE_SECRET_KEY=sk_bench \
  STRIPE_WEBHOOK_SECRET=whsec_bench STRIPE_API_BASE=http://127.0.0.1:9 \
  DATABASE_URL="postgres://bench@127.0.0.1:1/bench?sslmode=disable" \
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" ${CALLGRIND_OPTIONS:-} "$build/members" -production \
  -prodaddr="127.0.0.1:$port" -accesslog="$work/access.log" -certfile="$work/cert.pem" \
  -keyfile="$work/key.pem" 2>"$work/members.log") &
pid=$!
url=https://127.0.0.1:$port$path
for _ in $(seq 300); do curl -sk -o /dev/null "$url" && break; sleep 0.2; done

extra=("$@")
measure() {  # requests -> total instructions of the run
  callgrind_control -z "$pid" >/dev/null 2>&1
  local out
  out=$(h2load -n "$1" -c 2 -m 10 -t 1 "${extra[@]}" "$url" 2>&1) || true
  grep -q "$1 succeeded" <<<"$out" || { echo "h2load: $(grep '^requests:' <<<"$out")" >&2; exit 1; }
  callgrind_control -d "run$1" "$pid" >/dev/null 2>&1
  ls -t "$work"/cg.* | head -1
}
measure 200 >/dev/null  # warm up: caches, the file, the allocator
f1=$(measure "$few")
f2=$(measure "$many")
i1=$(callgrind_annotate "$f1" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
i2=$(callgrind_annotate "$f2" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
echo "GET $path ${extra[*]}: $(awk -v a="$i1" -v b="$i2" -v n="$few" -v m="$many" \
  'BEGIN { printf "%.0f instructions per request (%d requests: %d, %d requests: %d)", (b - a) / (m - n), n, a, m, b }')"
[[ -n ${CALLGRIND_SAVE:-} ]] && cp "$f2" "$CALLGRIND_SAVE"  # for callgrind_annotate / kcachegrind
if ((top > 0)); then
  callgrind_annotate --inclusive=yes "$f2" 2>/dev/null | sed -n '/^Ir/,$p' | head -$((top + 3)) |
    cut -c1-200
fi
