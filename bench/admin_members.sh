#!/usr/bin/env bash
# The members list of the admin area with 1,000,000 accounts: the statements the list issues
# (src/models/admin_members.cpp), timed by EXPLAIN ANALYZE in a throwaway PostgreSQL server that
# scripts/migrate.sh brings to the current schema. A tenth of the accounts have a subscription.
#
#   bench/admin_members.sh [ACCOUNTS, default 1000000]
#
# Prints the execution time of each statement (the best of three runs) and its plan's top line.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

accounts=${1:-1000000}
start_pg
q() { "$pg_bindir/psql" -X -q -At -v ON_ERROR_STOP=1 "$DATABASE_URL" "$@"; }

echo "generating $accounts accounts" >&2
q <<SQL
SET synchronous_commit = off;
INSERT INTO accounts (username, username_folded, password, firstname, lastname, email, created)
SELECT 'member' || g, 'member' || g, 'x',
       (ARRAY['Ada','Grace','Alan','Edsger','Barbara','Donald','Frances','Ken','Radia','Leslie'])[1 + g % 10],
       (ARRAY['Lovelace','Hopper','Turing','Dijkstra','Liskov','Knuth','Allen','Thompson','Perlman','Lamport'])[1 + (g / 10) % 10]
         || CASE WHEN g % 1000 = 0 THEN 'ford' ELSE '' END,
       'member' || g || '@example' || (g % 100) || '.com',
       timestamptz '2020-01-01' + g * interval '1 minute'
FROM generate_series(1, $accounts) g;
INSERT INTO subscriptions (account_id, stripe_subscription_id, stripe_checkout_id, status)
SELECT id, 'sub_' || id, 'cs_' || id,
       (ARRAY['active','past_due','canceled','trialing'])[1 + id % 4]::subscription_status
FROM accounts WHERE id % 10 = 0;
VACUUM ANALYZE accounts;
VACUUM ANALYZE subscriptions;
SQL

columns="a.id, a.username, a.firstname, a.lastname, a.email, a.created, (extract(epoch FROM a.created) * 1000000)::bigint, a.disabled_at IS NOT NULL, a.is_admin, coalesce((SELECT s.status::text FROM (SELECT status FROM subscriptions WHERE account_id = a.id ORDER BY status IN ('active', 'trialing') DESC, id DESC LIMIT 1) s), '')"
middle=$(q -c "SELECT (extract(epoch FROM created) * 1000000)::bigint || ', ' || id FROM accounts ORDER BY created DESC, id DESC OFFSET $((accounts / 2)) LIMIT 1")
after_micros=${middle%%,*}
after_id=${middle##*, }

declare -A statements=(
  ["first page, newest first"]="SELECT $columns FROM accounts a WHERE true ORDER BY a.created DESC, a.id DESC LIMIT 51"
  ["a page in the middle (keyset)"]="SELECT $columns FROM accounts a WHERE true AND (a.created, a.id) < ('epoch'::timestamptz + $after_micros::bigint * interval '1 microsecond', $after_id::integer) ORDER BY a.created DESC, a.id DESC LIMIT 51"
  ["search 'lovelace' (many matches)"]="SELECT $columns FROM accounts a WHERE true AND account_search_text(a.username, a.firstname, a.lastname, a.email) LIKE lower('%lovelace%') ORDER BY a.created DESC, a.id DESC LIMIT 51"
  ["search 'hopperford' (1,000 matches)"]="SELECT $columns FROM accounts a WHERE true AND account_search_text(a.username, a.firstname, a.lastname, a.email) LIKE lower('%hopperford%') ORDER BY a.created DESC, a.id DESC LIMIT 51"
  ["search 'member123456' (a few)"]="SELECT $columns FROM accounts a WHERE true AND account_search_text(a.username, a.firstname, a.lastname, a.email) LIKE lower('%member123456%') ORDER BY a.created DESC, a.id DESC LIMIT 51"
  ["search 'nobody' (none)"]="SELECT $columns FROM accounts a WHERE true AND account_search_text(a.username, a.firstname, a.lastname, a.email) LIKE lower('%nobody%') ORDER BY a.created DESC, a.id DESC LIMIT 51"
  ["filter past_due"]="SELECT $columns FROM accounts a WHERE true AND EXISTS (SELECT 1 FROM subscriptions s WHERE s.account_id = a.id AND s.status = 'past_due'::subscription_status) ORDER BY a.created DESC, a.id DESC LIMIT 51"
  ["filter none"]="SELECT $columns FROM accounts a WHERE true AND NOT EXISTS (SELECT 1 FROM subscriptions s WHERE s.account_id = a.id) ORDER BY a.created DESC, a.id DESC LIMIT 51"
)

printf '%-36s %12s   %s\n' "statement ($accounts accounts)" "best of 3" "plan"
for name in "first page, newest first" "a page in the middle (keyset)" "search 'lovelace' (many matches)" \
            "search 'hopperford' (1,000 matches)" "search 'member123456' (a few)" "search 'nobody' (none)" \
            "filter past_due" "filter none"; do
  sql=${statements[$name]}
  best=
  for _ in 1 2 3; do
    ms=$(q -c "EXPLAIN (ANALYZE, FORMAT JSON) $sql" | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["Execution Time"])')
    best=$(awk -v a="$ms" -v b="${best:-$ms}" 'BEGIN { print (a < b ? a : b) }')
  done
  plan=$(q -c "EXPLAIN $sql" | sed -n 2,3p | tr -s ' ' | tr '\n' ' ' | cut -c1-90)
  printf '%-36s %9.2f ms   %s\n' "$name" "$best" "$plan"
done
