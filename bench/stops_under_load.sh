#!/usr/bin/env bash
# Requests lost when the server stops under load, counted by the load tools themselves (neither
# retries):
#   1. SIGTERM while wrk keeps CLIENTS HTTP/1.1 keep-alive connections over TLS busy: wrk's read,
#      write and timeout errors and non-2xx answers are lost requests; its connect errors are
#      connections refused once the listener has closed, not requests.
#   2. A rolling restart with -reuseport while h2load keeps HTTP/2 streams going: ROUNDS times a
#      new process starts on the same address and the old one gets SIGTERM. h2load's failed
#      streams (its errored ones among them) are lost to it; the servers' access logs tell
#      whether those ever reached a server.
# The server answers a small static file without a database. Release build in
# ${BENCH_BUILD_DIR:-build-bench}. Prints figures only.
#
#   bench/stops_under_load.sh [CLIENTS=50] [SECONDS=6] [ROUNDS=3]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
clients=${1:-50}
seconds=${2:-6}
rounds=${3:-3}
build=${BENCH_BUILD_DIR:-$root/build-bench}
cores=$(nproc)

for tool in wrk h2load openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

if [[ ! -x $build/members || -n ${BENCH_REBUILD:-} ]]; then
  echo "building (Release) in $build" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target members -j"$cores" >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir -p "$work/static"
# The server refuses to start without the page files and, in production, the common-password list.
ln -s "$root/ui" "$work/ui"
ln -s "$root/data" "$work/data"
head -c 3072 /dev/urandom | base64 -w 0 | head -c 4096 >"$work/static/bench-4k.txt"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
path=/static/bench-4k.txt

# Starts a server on port with extra flags; its pid in $started, its log in $work/members-N.log.
n=0
start_server() {
  local port=$1
  shift
  n=$((n + 1))
  (cd "$work" && exec env SESSION_KEY=0123456789abcdef STRIPE_SECRET_KEY=sk_bench \
    STRIPE_WEBHOOK_SECRET=whsec_bench DATABASE_URL="postgres://bench@127.0.0.1:1/bench?sslmode=disable" \
    "$build/members" -production -prodaddr="127.0.0.1:$port" -certfile="$work/cert.pem" \
    -keyfile="$work/key.pem" -shutdowntimeout=20s "$@" 2>"$work/members-$n.log") &
  started=$!
  pids+=("$started")
  for _ in $(seq 100); do
    grep -q "Listening on" "$work/members-$n.log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "the server did not start:" >&2
  cat "$work/members-$n.log" >&2
  exit 1
}

stop_and_wait() {  # SIGTERM, then wait for the process to end
  kill -TERM "$1"
  while kill -0 "$1" 2>/dev/null; do sleep 0.05; done
}

echo "cores $cores; 4 KiB static file over TLS; $clients connections"

# 1. SIGTERM under HTTP/1.1 keep-alive load.
port=$(free_port)
start_server "$port"
wrk -t "$cores" -c "$clients" -d "${seconds}s" --timeout 10s "https://127.0.0.1:$port$path" \
  >"$work/wrk.out" 2>&1 &
load=$!
sleep $((seconds / 2))
stop_and_wait "$started"
wait "$load" || true
awk '
  /requests in/ { total = $1 }
  /Socket errors/ {
    for (i = 1; i <= NF; i++) {
      if ($i == "connect") connect = $(i + 1) + 0
      if ($i == "read") read = $(i + 1) + 0
      if ($i == "write") write = $(i + 1) + 0
      if ($i == "timeout") timeout = $(i + 1) + 0
    }
  }
  /Non-2xx/ { non2xx = $NF }
  END {
    printf "SIGTERM, wrk HTTP/1.1 over TLS: %d requests answered; lost: %d (read %d, write %d, timeout %d, non-2xx %d); connections refused after the listener closed: %d\n",
      total, read + write + timeout + non2xx, read, write, timeout, non2xx, connect
  }' "$work/wrk.out"

# 2. Rolling restart with -reuseport under HTTP/2 load.
port=$(free_port)
start_server "$port" -reuseport -accesslog="$work/access-$((n + 1)).log"
current=$started
h2load -c "$clients" -m 10 -t "$cores" -D "$((seconds + rounds * 2))" "https://127.0.0.1:$port$path" \
  >"$work/h2load.out" 2>&1 &
load=$!
sleep 1
for _ in $(seq "$rounds"); do
  start_server "$port" -reuseport -accesslog="$work/access-$((n + 1)).log"
  next=$started
  stop_and_wait "$current"
  current=$next
  sleep 1
done
wait "$load" || true
kill -TERM "$current"
awk '
  /^requests:/ {
    gsub(",", "")
    for (i = 1; i <= NF; i++) {
      if ($(i + 1) == "total") total = $i
      if ($(i + 1) == "succeeded") ok = $i
      if ($(i + 1) == "failed") failed = $i
      if ($(i + 1) == "errored") errored = $i
      if ($(i + 1) == "timeout") timeout = $i
    }
  }
  END {
    printf "-reuseport rolling restart, h2load HTTP/2: %d streams, %d succeeded; lost: %d (failed; of them errored %d, timed out %d)\n",
      total, ok, failed, errored, timeout
  }' "$work/h2load.out"
# Whether the failed streams ever reached a server: every request a server read is in its access
# log. Streams h2load opens on a connection after its final GOAWAY are refused by the client's
# own HTTP/2 library (never processed, safe to retry): they count as failed there but never
# reach a server.
echo "requests the servers read: $(cat "$work"/access-*.log | wc -l), answered 200: $(cat "$work"/access-*.log | grep -c ' 200 ')"
grep -h "could not be sent\|still open" "$work"/members-*.log || true
