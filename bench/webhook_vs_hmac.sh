#!/usr/bin/env bash
# Verified webhook deliveries per second (a 4 KiB event of a type that needs no database work,
# with a valid signature) beside OpenSSL's raw HMAC-SHA256 rate over the same bytes on the same
# cores.
#   bench/webhook_vs_hmac.sh [seconds, default 10] [connections, default 64]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
secs=${1:-10}
conns=${2:-64}
secret=whsec_bench

build_release
g++ -std=c++20 -O2 -o "$build/hmac_rate" "$root/bench/hmac_rate.cpp" -lcrypto -pthread
STRIPE_WEBHOOK_SECRET=$secret start_members

body='{"id":"evt_bench","object":"event","api_version":"2024-04-10","type":"bench.unhandled","data":{"object":{"id":"obj_bench","padding":"'
pad=$((4096 - ${#body} - 4))
body+=$(head -c "$pad" /dev/zero | tr '\0' 'x')'"}}}'
t=$(date +%s)
printf '%s' "$body" > "$bench_tmp/body.json"
printf '%s.%s' "$t" "$body" > "$bench_tmp/signed.txt"
sig=$(openssl dgst -sha256 -hmac "$secret" -r "$bench_tmp/signed.txt" | cut -d' ' -f1)
[[ $(curl -s -o /dev/null -w '%{http_code}' -H "Stripe-Signature: t=$t,v1=$sig" --data-binary @"$bench_tmp/body.json" "$MEMBERS_URL/webhook") == 200 ]]

cat > "$bench_tmp/post.lua" <<LUA
wrk.method = "POST"
local f = io.open("$bench_tmp/body.json", "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Stripe-Signature"] = "t=$t,v1=$sig"
LUA
deliveries=$(wrk_rate -c "$conns" -d "${secs}s" -s "$bench_tmp/post.lua" "$MEMBERS_URL/webhook")
hmacs=$("$build/hmac_rate" "$bench_tmp/signed.txt" "$(nproc)" "$secs")
printf 'webhook deliveries %10.0f /s   raw HMAC-SHA256 %10.0f /s   ratio %s (goal >= 0.5)\n' \
  "$deliveries" "$hmacs" "$(ratio "$deliveries" "$hmacs")"
