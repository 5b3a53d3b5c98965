#!/usr/bin/env bash
# Requests per second of a signed-in GET /account (two account checks, one account read and a
# template) beside the anonymous GET / of the same run, at the same connection count.
#   bench/member_pages.sh [seconds, default 10] [connections, default 64]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
secs=${1:-10}
conns=${2:-64}

build_release
start_pg
start_members
curl -s -o /dev/null -d "username=bench&password=benchmark-password&firstname=B&lastname=M&email=b@example.com" "$MEMBERS_URL/register"
cookie=$(curl -s -o /dev/null -D - -d "username=bench&password=benchmark-password" "$MEMBERS_URL/login" |
  sed -n 's/^Set-Cookie: \(id=[^;]*\).*/\1/p')
[[ -n $cookie ]] || { echo "sign-in failed" >&2; exit 1; }
[[ $(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$MEMBERS_URL/account") == 200 ]]

wrk -t 1 -c 4 -d 1s "$MEMBERS_URL/" >/dev/null
account=$(wrk_rate -c "$conns" -d "${secs}s" -H "Cookie: $cookie" "$MEMBERS_URL/account")
home=$(wrk_rate -c "$conns" -d "${secs}s" "$MEMBERS_URL/")
printf 'GET /account (signed in) %10.0f req/s   GET / (anonymous) %10.0f req/s   ratio %s (goal >= 0.5)\n' \
  "$account" "$home" "$(ratio "$account" "$home")"
