#!/usr/bin/env bash
# Throughput of the account store's two hot reads, ExistsAccount and GetAccount (their
# statements), through the pool, beside pgbench running the same SELECT with the same number of
# clients (prepared protocol), against a throwaway PostgreSQL server on this machine. Release
# build. Our clients are coroutines on one event loop per core; pgbench runs as many threads.
#
#   bench/db_throughput.sh [SECONDS per run, default 5] ["CLIENT COUNTS", default "1 4 16 64"]
#
# Prints one line per operation and client count: ours, pgbench's, and ours / pgbench. The
# operations (DB_OPS, default "exists get get4p"): exists and get (one statement each), get4
# (four GetAccount reads one after another) and get4p (the same four sent together through
# Pool::query_pipelined), both counted in statements per second beside pgbench sending the
# four one after another.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
counts=${2:-"1 4 16 64"}
rows=10000
build=${BENCH_BUILD_DIR:-$root/build-bench}

bindir=${PG_BINDIR:-}
if [[ -z $bindir ]]; then
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5 -n); do
    [[ -x $d/initdb ]] && bindir=$d
  done
fi
[[ -n $bindir ]] || { echo "no PostgreSQL server found (set PG_BINDIR)" >&2; exit 1; }

echo "building (Release) in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target db -j"$(nproc)" >/dev/null
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -DNDEBUG -DBOOST_ASIO_NO_DEPRECATED -I"$root/src" "$root/bench/db_bench.cpp" \
  "$build/libdb.a" "$build/libbase.a" $(pkg-config --libs libpq openssl) -pthread \
  -o "$build/db_bench"

# A server of our own: nothing else's data is touched, and it goes away at the end.
tmp=$(mktemp -d)
as_owner() { if [[ $(id -u) -eq 0 ]]; then setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"; else "$@"; fi; }
[[ $(id -u) -eq 0 ]] && chown postgres:postgres "$tmp"
cleanup() {
  as_owner "$bindir/pg_ctl" stop -D "$tmp/data" -m immediate >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
port=$((20000 + RANDOM % 20000))
as_owner "$bindir/initdb" --no-sync -D "$tmp/data" --auth=trust --username=postgres >/dev/null
as_owner "$bindir/pg_ctl" start -D "$tmp/data" -l "$tmp/server.log" -w \
  -o "-p $port -k $tmp -c listen_addresses=127.0.0.1 -c max_connections=200 -c shared_buffers=128MB -c fsync=off" >/dev/null
"$bindir/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -c "CREATE DATABASE members"
url="postgres://postgres@127.0.0.1:$port/members?sslmode=disable"
PSQL="$bindir/psql" "$root/scripts/migrate.sh" "$url" >/dev/null
"$bindir/psql" -X -q -d "$url" -c "INSERT INTO accounts (username, password, firstname, lastname, email, stripe_id)
  SELECT 'bench' || g, '\$argon2id\$v=19\$m=65536,t=1,p=2\$c2FsdHNhbHRzYWx0c2FsdA\$a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U',
         'First', 'Last', 'bench' || g || '@example.com', 'cus_' || g
  FROM generate_series(1, $rows) g; ANALYZE accounts;"

cat >"$tmp/exists.sql" <<SQL
\set id random(1, $rows)
SELECT EXISTS(SELECT 1 FROM accounts WHERE id = :id);
SQL
cat >"$tmp/get.sql" <<SQL
\set id random(1, $rows)
SELECT id, username, password, color, firstname, lastname, email, created, stripe_id FROM accounts WHERE id = :id;
SQL

cat >"$tmp/get4.sql" <<SQL
\set id random(1, $((rows - 3)))
SELECT id, username, password, color, firstname, lastname, email, created, stripe_id FROM accounts WHERE id = :id;
SELECT id, username, password, color, firstname, lastname, email, created, stripe_id FROM accounts WHERE id = :id + 1;
SELECT id, username, password, color, firstname, lastname, email, created, stripe_id FROM accounts WHERE id = :id + 2;
SELECT id, username, password, color, firstname, lastname, email, created, stripe_id FROM accounts WHERE id = :id + 3;
SQL

jobs=$(nproc)
printf '%-7s %7s %12s %12s %7s\n' op clients "ours stmt/s" "pgbench" ratio
for op in ${DB_OPS:-exists get get4p}; do
  script=$op per=1
  [[ $op == get4* ]] && script=get4 per=4
  for n in $counts; do
    ours=$("$build/db_bench" "$url" "$op" "$n" "$seconds" "$rows")
    theirs=$("$bindir/pgbench" -n -M prepared -c "$n" -j "$((n < jobs ? n : jobs))" -T "$seconds" -f "$tmp/$script.sql" "$url" 2>/dev/null |
      sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p')
    theirs=$(awk -v t="$theirs" -v p="$per" 'BEGIN { printf "%.0f", t * p }')
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
    printf '%-7s %7d %12.0f %12.0f %7s\n' "$op" "$n" "$ours" "$theirs" "$ratio"
  done
done
