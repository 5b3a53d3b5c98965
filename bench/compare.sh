#!/usr/bin/env bash
# The whole comparison in one run: this server beside nginx and h2o (Debian packages, one worker
# per core, access logs on) on a 4 KiB static file over HTTP/1.1, HTTP/1.1 over TLS and HTTP/2
# over TLS; beside a Node.js + Express + pg peer (bench/peer, one process per core) on the
# anonymous GET "/" and the signed-in GET "/account"; the verified webhook beside our own static
# rate; and the database pool beside pgbench (bench/db_throughput.sh). Prints ours, theirs and
# the ratio per row, each figure the median of ROUNDS rounds of SECONDS seconds.
#
#   bench/compare.sh                     ROUNDS=3 SECONDS=8 by default
#   ROUNDS=1 SECONDS=4 bench/compare.sh  a quick look
#
# Other settings: CONNS (wrk connections, default 64), DB_CLIENTS (pgbench/pool client counts,
# default "1 4 16 64"; "none" skips that row), BENCH_BUILD_DIR (default build-release).
# Installs what is missing: wrk, h2load, nginx, h2o (apt-get) and the peer's packages (npm).
# Everything listens on 127.0.0.1 only and is stopped on exit.
set -euo pipefail

round_secs=$(printenv SECONDS || echo 8)  # read before bash's own SECONDS counter moves on
rounds=${ROUNDS:-3}
conns=${CONNS:-64}
db_clients=${DB_CLIENTS:-"1 4 16 64"}
[[ $round_secs =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]?$ && $conns =~ ^[1-9][0-9]*$ ]] ||
  { echo "SECONDS, ROUNDS and CONNS must be positive whole numbers" >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
export BENCH_BUILD_DIR=${BENCH_BUILD_DIR:-$root/build-release}
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
cores=$(nproc)
h2_clients=32
h2_streams=10
file_name=bench-compare-4k.txt
file_path=/static/$file_name

compare_cleanup() {
  bench_cleanup
  rm -f "$root/static/$file_name"
}
trap compare_cleanup EXIT

# --- tools --------------------------------------------------------------------------------------
missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need wrk wrk
need h2load nghttp2-client
need nginx nginx
need h2o h2o
need node nodejs
need npm npm
need openssl openssl
need curl curl
need python3 python3
if ((${#missing[@]})); then
  echo "installing ${missing[*]}" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [[ ! -d $root/bench/peer/node_modules/express || ! -d $root/bench/peer/node_modules/pg ]]; then
  echo "installing the peer's npm packages" >&2
  (cd "$root/bench/peer" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# --- servers ------------------------------------------------------------------------------------
build_release
start_pg
head -c 3072 /dev/urandom | base64 -w 0 | head -c 4096 >"$root/static/$file_name"
chmod 644 "$root/static/$file_name"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$bench_tmp/key.pem" -out "$bench_tmp/cert.pem" 2>/dev/null
chmod 644 "$bench_tmp/key.pem"  # h2o reads it after dropping to nobody

# Ours over plain HTTP (every row but the TLS ones) and over TLS, both from the project folder,
# each writing an access log as nginx and h2o do.
STRIPE_WEBHOOK_SECRET=whsec_bench start_members -accesslog="$bench_tmp/members-access.log"
ours=$MEMBERS_URL
ours_tls_port=$(free_port)
(cd "$root" && SESSION_KEY=0123456789abcdef STRIPE_SECRET_KEY=sk_bench STRIPE_WEBHOOK_SECRET=whsec_bench \
  STRIPE_API_BASE=http://127.0.0.1:9 exec "$build/members" -production -prodaddr="127.0.0.1:$ours_tls_port" \
  -accesslog="$bench_tmp/members-tls-access.log" \
  -certfile="$bench_tmp/cert.pem" -keyfile="$bench_tmp/key.pem" 2>"$bench_tmp/members-tls.log") &
bench_pids+=($!)
ours_tls=https://127.0.0.1:$ours_tls_port

nginx_port=$(free_port)
nginx_tls_port=$(free_port)
mkdir -p "$bench_tmp/nginx/tmp"
cat >"$bench_tmp/nginx/nginx.conf" <<CONF
worker_processes $cores;
worker_rlimit_nofile 65536;
pid $bench_tmp/nginx/nginx.pid;
error_log $bench_tmp/nginx/error.log;
events { worker_connections 16384; }
http {
  access_log $bench_tmp/nginx/access.log;
  include /etc/nginx/mime.types;
  client_body_temp_path $bench_tmp/nginx/tmp;
  proxy_temp_path $bench_tmp/nginx/tmp;
  fastcgi_temp_path $bench_tmp/nginx/tmp;
  uwsgi_temp_path $bench_tmp/nginx/tmp;
  scgi_temp_path $bench_tmp/nginx/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_tls_port ssl http2;
    ssl_certificate $bench_tmp/cert.pem;
    ssl_certificate_key $bench_tmp/key.pem;
    location /static/ { alias $root/static/; }
  }
}
CONF
nginx -c "$bench_tmp/nginx/nginx.conf" -e "$bench_tmp/nginx/error.log" -g 'daemon off;' &
bench_pids+=($!)

h2o_port=$(free_port)
h2o_tls_port=$(free_port)
mkdir -p "$bench_tmp/h2o" && chmod 777 "$bench_tmp/h2o"  # h2o writes there as nobody
h2o_paths="    paths:
      /static:
        file.dir: $root/static"
cat >"$bench_tmp/h2o/h2o.conf" <<CONF
num-threads: $cores
user: nobody
pid-file: $bench_tmp/h2o/h2o.pid
error-log: $bench_tmp/h2o/error.log
access-log: $bench_tmp/h2o/access.log
hosts:
  "plain":
    listen:
      host: 127.0.0.1
      port: $h2o_port
$h2o_paths
  "tls":
    listen:
      host: 127.0.0.1
      port: $h2o_tls_port
      ssl:
        certificate-file: $bench_tmp/cert.pem
        key-file: $bench_tmp/key.pem
        ocsp-update-interval: 0
$h2o_paths
CONF
h2o -c "$bench_tmp/h2o/h2o.conf" >"$bench_tmp/h2o/stdout.log" 2>&1 &
bench_pids+=($!)

peer_port=$(free_port)
(cd "$root/bench/peer" && PORT=$peer_port SESSION_KEY=0123456789abcdef DATABASE_URL=$DATABASE_URL \
  UI_DIR=$root/ui WORKERS=$cores exec node server.js >"$bench_tmp/peer.log" 2>&1) &
bench_pids+=($!)
peer=http://127.0.0.1:$peer_port

wait_for() {  # url [curl options]: until it answers 200, at most 10 s
  for _ in $(seq 100); do
    [[ $(curl -sk -o /dev/null -w '%{http_code}' "${@:2}" "$1" 2>/dev/null) == 200 ]] && return 0
    sleep 0.1
  done
  echo "no answer from $1; logs in $bench_tmp:" >&2
  tail -n 5 "$bench_tmp"/*.log "$bench_tmp"/*/error.log >&2 2>/dev/null || true
  return 1
}
for url in "$ours$file_path" "$ours_tls$file_path" "http://127.0.0.1:$nginx_port$file_path" \
  "https://127.0.0.1:$nginx_tls_port$file_path" "http://127.0.0.1:$h2o_port$file_path" \
  "https://127.0.0.1:$h2o_tls_port$file_path" "$peer/"; do
  wait_for "$url"
done

# A member signed in on our server; the peer checks the same cookie with the same key.
curl -s -o /dev/null -d "username=bench&password=benchmark-password&firstname=Bench&lastname=Mark&email=bench@example.com" \
  "$ours/register"
cookie=$(curl -s -o /dev/null -D - -d "username=bench&password=benchmark-password" "$ours/login" |
  sed -n 's/^[Ss]et-[Cc]ookie: \(id=[^;]*\).*/\1/p' | tr -d '\r')
[[ -n $cookie ]] || { echo "sign-in on our server failed" >&2; exit 1; }
wait_for "$ours/account" -H "Cookie: $cookie"
wait_for "$peer/account" -H "Cookie: $cookie"
curl -s -H "Cookie: $cookie" "$peer/account" | grep -q '>bench<' ||
  { echo "the peer's account page does not show the member" >&2; exit 1; }

# The webhook: a 4 KiB event of a type no handler acts on, signed anew before each round.
body='{"id":"evt_bench","object":"event","api_version":"2024-04-10","type":"bench.unhandled","data":{"object":{"id":"obj_bench","padding":"'
pad=$((4096 - ${#body} - 4))
body+=$(head -c "$pad" /dev/zero | tr '\0' 'x')'"}}}'
printf '%s' "$body" >"$bench_tmp/webhook.json"
sign_webhook() {
  local t sig
  t=$(date +%s)
  sig=$(printf '%s.%s' "$t" "$body" | openssl dgst -sha256 -hmac whsec_bench -r | cut -d' ' -f1)
  cat >"$bench_tmp/webhook.lua" <<LUA
wrk.method = "POST"
local f = io.open("$bench_tmp/webhook.json", "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Stripe-Signature"] = "t=$t,v1=$sig"
LUA
  echo "t=$t,v1=$sig"
}
[[ $(curl -s -o /dev/null -w '%{http_code}' -H "Stripe-Signature: $(sign_webhook)" \
  --data-binary @"$bench_tmp/webhook.json" "$ours/webhook") == 200 ]] ||
  { echo "the webhook was not accepted" >&2; exit 1; }

# --- measurements -------------------------------------------------------------------------------
declare -A figures=()  # key -> the rounds' requests per second, space separated
warnings=()

wrk_rps() {  # key, wrk arguments
  local key=$1 out
  shift
  out=$(wrk -t "$cores" -c "$conns" -d "${round_secs}s" "$@" 2>&1 || true)
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then
    warnings+=("$key: $(grep -h 'Non-2xx\|Socket errors' <<<"$out" | tr -s ' ' | head -2 | paste -sd';')")
  fi
  figures[$key]+="$(awk '/Requests\/sec/ {print $2}' <<<"$out") "
}
h2_rps() {  # key, url
  local out
  out=$(h2load -c "$h2_clients" -m "$h2_streams" -t "$cores" -D "$round_secs" "$2" 2>&1 || true)
  if ! grep -q ' 0 failed, 0 errored' <<<"$out"; then
    warnings+=("$1: $(grep -h '^requests:' <<<"$out")")
  fi
  figures[$1]+="$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out") "
}

measure() {  # key
  case $1 in
    static_ours) wrk_rps "$1" "$ours$file_path" ;;
    static_nginx) wrk_rps "$1" "http://127.0.0.1:$nginx_port$file_path" ;;
    static_h2o) wrk_rps "$1" "http://127.0.0.1:$h2o_port$file_path" ;;
    tls_ours) wrk_rps "$1" "$ours_tls$file_path" ;;
    tls_nginx) wrk_rps "$1" "https://127.0.0.1:$nginx_tls_port$file_path" ;;
    tls_h2o) wrk_rps "$1" "https://127.0.0.1:$h2o_tls_port$file_path" ;;
    h2_ours) h2_rps "$1" "$ours_tls$file_path" ;;
    h2_nginx) h2_rps "$1" "https://127.0.0.1:$nginx_tls_port$file_path" ;;
    h2_h2o) h2_rps "$1" "https://127.0.0.1:$h2o_tls_port$file_path" ;;
    home_ours) wrk_rps "$1" "$ours/" ;;
    home_peer) wrk_rps "$1" "$peer/" ;;
    account_ours) wrk_rps "$1" -H "Cookie: $cookie" "$ours/account" ;;
    account_peer) wrk_rps "$1" -H "Cookie: $cookie" "$peer/account" ;;
    webhook_ours) sign_webhook >/dev/null && wrk_rps "$1" -s "$bench_tmp/webhook.lua" "$ours/webhook" ;;
  esac
}
keys=(static_ours static_nginx static_h2o tls_ours tls_nginx tls_h2o h2_ours h2_nginx h2_h2o
  home_ours home_peer account_ours account_peer webhook_ours)

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "warming up" >&2
# Every peer process answering, its code compiled; our caches and connection pools filled.
for url in "$ours$file_path" "$ours/" "$peer/"; do wrk -t "$cores" -c "$conns" -d 2s "$url" >/dev/null 2>&1 || true; done
for url in "$ours/account" "$peer/account"; do
  wrk -t "$cores" -c "$conns" -d 2s -H "Cookie: $cookie" "$url" >/dev/null 2>&1 || true
done
for ((r = 1; r <= rounds; r++)); do
  echo "round $r of $rounds (${#keys[@]} measurements of ${round_secs} s)" >&2
  for key in "${keys[@]}"; do measure "$key"; done
done

db_out=
if [[ $db_clients != none && -x $root/bench/db_throughput.sh ]]; then
  echo "database pool beside pgbench (bench/db_throughput.sh)" >&2
  db_out=$("$root/bench/db_throughput.sh" "$round_secs" "$db_clients" 2>"$bench_tmp/db.log") || db_out=
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# --- table --------------------------------------------------------------------------------------
median() { tr ' ' '\n' <<<"${figures[$1]:-}" | grep -E '^[0-9.]+$' | sort -n |
  awk '{v[NR] = $1} END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2];
                          else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A med=()
for key in "${keys[@]}"; do med[$key]=$(median "$key"); done

line() {  # comparison, ours key, against, their key, goal
  printf '%-34s %11.0f  %-16s %11.0f  %6sx  %s\n' "$1" "${med[$2]}" "$3" "${med[$4]}" \
    "$(ratio "${med[$2]}" "${med[$4]}")" "$5"
}
echo
echo "req/s, median of $rounds round(s) of ${round_secs} s; $cores cores; wrk -c $conns, h2load -c $h2_clients -m $h2_streams"
echo "load average before $load_before, after $load_after (other work on the machine lowers every figure)"
printf '%-34s %11s  %-16s %11s  %7s  %s\n' comparison ours against theirs ratio goal
line "static 4 KiB, HTTP/1.1 plain" static_ours nginx static_nginx ">= 1.1x"
line "" static_ours h2o static_h2o ">= 0.8x"
line "static 4 KiB, HTTP/1.1 over TLS" tls_ours nginx tls_nginx ">= 1.1x"
line "" tls_ours h2o tls_h2o ""
line "static 4 KiB, HTTP/2 over TLS" h2_ours nginx h2_nginx ">= 1.1x"
line "" h2_ours h2o h2_h2o ">= 0.6x"
line "anonymous GET /" home_ours "Node peer" home_peer ">= 3x"
line "" home_ours "our static" static_ours ">= 0.5x"
line "signed-in GET /account" account_ours "Node peer" account_peer ">= 5x"
line "" account_ours "our static" static_ours ">= 0.6x"
line "verified webhook, 4 KiB, unhandled" webhook_ours "our static" static_ours ">= 0.9x"
if [[ -n $db_out ]]; then
  # db_throughput.sh prints: op clients ours pgbench ratio
  awk 'NR > 1 && NF == 5 { printf "%-34s %11.0f  %-16s %11.0f  %6sx  %s\n",
         "database pool, " $1 ", " $2 " clients", $3, "pgbench -M prep", $4, $5, ">= 0.9x" }' <<<"$db_out"
elif [[ $db_clients == none ]]; then
  echo "database pool vs pgbench: skipped (DB_CLIENTS=none)"
else
  echo "database pool vs pgbench: skipped, bench/db_throughput.sh missing or failed:"
  tail -n 3 "$bench_tmp/db.log" 2>/dev/null | sed 's/^/  /'
fi
if ((${#warnings[@]})); then
  echo "warnings (answers that were not 2xx, or failed streams):"
  printf '  %s\n' "${warnings[@]}"
fi
