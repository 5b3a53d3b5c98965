#!/usr/bin/env bash
# The local PostgreSQL cluster for development, kept in .devdb/ of the project.
#
#   export DATABASE_URL=$(scripts/devdb.sh)   # create (first run), start, migrate; print the URL
#   scripts/devdb.sh stop                     # stop it
#
# The server listens on 127.0.0.1, port DEV_DB_PORT (default 5433), without TLS, so the URL
# it prints says sslmode=disable. Standard output carries only that URL; progress goes to
# standard error. Run as root, the server runs as the "postgres" system user, since PostgreSQL
# refuses to run as root. The user "members" gets a random password, kept in .devdb/password.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/.devdb
data=$dir/data
port=${DEV_DB_PORT:-5433}
user=members
database=members

say() { echo "devdb: $*" >&2; }

# The newest installed PostgreSQL: $PG_BINDIR, else /usr/lib/postgresql/N/bin, else PATH.
bindir=${PG_BINDIR:-}
if [[ -z $bindir ]]; then
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5 -n); do
    [[ -x $d/initdb ]] && bindir=$d
  done
fi
if [[ -z $bindir ]] && command -v initdb >/dev/null; then
  bindir=$(dirname "$(command -v initdb)")
fi
if [[ -z $bindir ]]; then
  say "no PostgreSQL server found; run scripts/install-deps.sh or set PG_BINDIR"
  exit 1
fi

# Runs a server program as the account that owns the cluster.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"
  else
    "$@"
  fi
}

running() { [[ -f $data/postmaster.pid ]] && as_owner "$bindir/pg_ctl" status -D "$data" >/dev/null 2>&1; }

if [[ ${1:-} == stop ]]; then
  if running; then
    as_owner "$bindir/pg_ctl" stop -D "$data" -m fast -w >&2
  else
    say "not running"
  fi
  exit 0
fi
if [[ $# -gt 0 ]]; then
  echo "usage: $0 [stop]" >&2
  exit 2
fi

if [[ ! -f $data/PG_VERSION ]]; then
  say "creating the cluster in $dir"
  mkdir -p "$dir"
  chmod 700 "$dir"
  if [[ ! -s $dir/password ]]; then
    (umask 077 && od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$dir/password")
  fi
  if [[ $(id -u) -eq 0 ]]; then
    if ! id postgres >/dev/null 2>&1; then
      say "running as root needs the 'postgres' system user"
      exit 1
    fi
    chown -R postgres:postgres "$dir"
  fi
  as_owner "$bindir/initdb" -D "$data" --username="$user" --pwfile="$dir/password" \
    --auth=scram-sha-256 --encoding=UTF8 --locale=C >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    exit 1
  }
fi
password=$(cat "$dir/password")

if ! running; then
  say "starting on 127.0.0.1:$port"
  as_owner "$bindir/pg_ctl" start -D "$data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k '$dir' -c listen_addresses=127.0.0.1 -c ssl=off" >&2 || {
    tail -n 20 "$dir/server.log" >&2
    exit 1
  }
fi

base="postgres://$user:$password@127.0.0.1:$port"
exists=$("$bindir/psql" -X -q -t -A -d "$base/postgres?sslmode=disable" \
  -c "SELECT 1 FROM pg_database WHERE datname = '$database'")
if [[ $exists != 1 ]]; then
  say "creating database $database"
  "$bindir/psql" -X -q -d "$base/postgres?sslmode=disable" -c "CREATE DATABASE $database" >&2
fi

url="$base/$database?sslmode=disable"
PSQL="$bindir/psql" "$root/scripts/migrate.sh" "$url" >&2
echo "$url"
