# Shared by the benchmark scripts: a Release build of the server, a throwaway PostgreSQL
# server, the server process, and wrk. Source it; everything started is stopped on exit.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
bench_tmp=$(mktemp -d)
chmod 755 "$bench_tmp"  # the database server runs as another user when we are root
bench_pids=()
pg_bindir=
pg_data=

bench_cleanup() {
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [[ -n $pg_data ]]; then as_pg_owner "$pg_bindir/pg_ctl" stop -D "$pg_data" -m immediate >/dev/null 2>&1 || true; fi
  rm -rf "$bench_tmp"
}
trap bench_cleanup EXIT

as_pg_owner() { if [[ $(id -u) -eq 0 ]]; then setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"; else "$@"; fi; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

build_release() {
  echo "building (Release) in $build" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target members -j"$(nproc)" >/dev/null
}

# Starts a migrated PostgreSQL server; sets DATABASE_URL.
start_pg() {
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5 -n); do
    [[ -x $d/initdb ]] && pg_bindir=$d
  done
  mkdir -p "$bench_tmp/pg"
  [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$bench_tmp/pg"
  pg_data=$bench_tmp/pg/data
  local port
  port=$(free_port)
  as_pg_owner "$pg_bindir/initdb" --no-sync -D "$pg_data" --auth=trust --username=postgres >/dev/null
  as_pg_owner "$pg_bindir/pg_ctl" start -D "$pg_data" -l "$bench_tmp/pg/server.log" -w \
    -o "-p $port -k $bench_tmp/pg -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off" >/dev/null
  "$pg_bindir/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -c "CREATE DATABASE members"
  DATABASE_URL="postgres://postgres@127.0.0.1:$port/members?sslmode=disable"
  PSQL="$pg_bindir/psql" "$root/scripts/migrate.sh" "$DATABASE_URL" >/dev/null
  export DATABASE_URL
}

# Starts the server on a free port from the project folder; sets MEMBERS_URL.
start_members() {
  local port
  port=$(free_port)
  (cd "$root" && SESSION_KEY=${SESSION_KEY:-0123456789abcdef} STRIPE_SECRET_KEY=${STRIPE_SECRET_KEY:-sk_bench} \
    STRIPE_WEBHOOK_SECRET=${STRIPE_WEBHOOK_SECRET:-whsec_bench} STRIPE_API_BASE=${STRIPE_API_BASE:-http://127.0.0.1:9} \
    DATABASE_URL=${DATABASE_URL:-postgres://nobody@127.0.0.1:9/none?sslmode=disable} \
    exec "$build/members" -addr="127.0.0.1:$port" "$@" 2>"$bench_tmp/members.log") &
  bench_pids+=($!)
  MEMBERS_URL="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -s -o /dev/null "$MEMBERS_URL/" && return 0; sleep 0.1; done
  echo "the server did not start:" >&2
  cat "$bench_tmp/members.log" >&2
  return 1
}

# Requests per second of wrk against a URL; extra arguments go to wrk.
wrk_rate() {
  wrk -t "$(nproc)" "$@" | awk '/Requests\/sec/ {print $2}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
