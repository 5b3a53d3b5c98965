#!/usr/bin/env bash
# Waiting holds no thread: N requests (default 10,000) parked on a payment service that answers
# after DELAY seconds (default 10). Prints the server's resident memory and thread count while
# they wait, and the latency of a static file, "/" and "/login" meanwhile (goals: under 300 MiB,
# at most 2 x cores + 16 threads, normal latency).
# Usage: bench/parked_requests.sh [N] [DELAY]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
n=${1:-10000}
delay=${2:-10}
ulimit -n "$(ulimit -Hn)"

build_release
start_pg
service_port=$(free_port)
python3 "$root/bench/slow_service.py" "$service_port" "$delay" &
bench_pids+=($!)
STRIPE_API_BASE="http://127.0.0.1:$service_port" start_members
pid=${bench_pids[-1]}
members_pid=$(pgrep -P "$pid" members || echo "$pid")
port=${MEMBERS_URL##*:}

# A member, registered while the service answers at once would be nicer; its customer call waits
# the delay like every other call.
curl -s -o /dev/null --max-time $((delay + 20)) -d "username=parked&password=amber-lantern-42&email=parked@example.com" "$MEMBERS_URL/register"
cookie=$(curl -s -D - -o /dev/null -d "username=parked&password=amber-lantern-42" "$MEMBERS_URL/login" |
  awk -F': ' 'tolower($1)=="set-cookie" {split($2, a, ";"); print a[1]}')
[[ -n $cookie ]] || { echo "could not sign in" >&2; exit 1; }

rss() { awk '/VmRSS/ {print int($2/1024)}' "/proc/$members_pid/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$members_pid/status"; }
echo "before: $(rss) MiB resident, $(threads) threads"

python3 "$root/bench/parked_clients.py" 127.0.0.1 "$port" "$n" /subscribe "$cookie" $((delay * 4 + 60)) > "$bench_tmp/parked.out" &
clients=$!
sleep $((delay / 2 > 3 ? delay / 2 : 3))
peak_rss=$(rss)
peak_threads=$(threads)
for path in /static/css/site.css / /login; do
  t=$(curl -s -o /dev/null -w '%{time_total}' "$MEMBERS_URL$path")
  echo "while parked: GET $path took ${t}s"
done
wait "$clients"
cat "$bench_tmp/parked.out"
cores=$(nproc)
echo "parked $n: ${peak_rss} MiB resident (goal < 300), ${peak_threads} threads (goal <= $((2 * cores + 16)))"
