#!/usr/bin/env bash
# Applies the schema migrations in db/migrations that the database has not seen yet.
#
#   scripts/migrate.sh DATABASE_URL
#
# Files are applied in the order of their names (0001_schema.sql, 0002_...), each in its own
# transaction together with its record in schema_migrations, so a failed file leaves neither
# its changes nor its record. Running it again applies nothing new. Concurrent runs queue on
# an advisory lock. A migration file must not hold its own BEGIN/COMMIT, nor statements that
# cannot run inside a transaction. psql comes from PATH, or from $PSQL when set.
set -euo pipefail

if [[ $# -ne 1 || -z $1 ]]; then
  echo "usage: $0 DATABASE_URL" >&2
  exit 2
fi
url=$1
dir=$(cd "$(dirname "$0")/../db/migrations" && pwd)
psql=${PSQL:-psql}

files=()
for f in "$dir"/*.sql; do
  [[ -e $f ]] || continue
  name=$(basename "$f")
  # The version goes into the psql script below; only plain names are allowed.
  if [[ ! $name =~ ^[A-Za-z0-9_-]+\.sql$ ]]; then
    echo "migrate: refusing file name '$name' (letters, digits, _ and - only)" >&2
    exit 1
  fi
  files+=("$name")
done

script() {
  echo '\set ON_ERROR_STOP on'
  echo 'SET client_min_messages = warning;'
  # One runner at a time: the lock lasts for this session.
  echo "SELECT pg_advisory_lock(hashtext('schema_migrations')) AS locked \\gset"
  echo 'CREATE TABLE IF NOT EXISTS schema_migrations (version text PRIMARY KEY, applied_at timestamp with time zone NOT NULL DEFAULT now());'
  for name in "${files[@]}"; do
    version=${name%.sql}
    echo "\\set version '$version'"
    echo "SELECT NOT EXISTS (SELECT 1 FROM schema_migrations WHERE version = :'version') AS pending \\gset"
    echo '\if :pending'
    echo 'BEGIN;'
    path="$dir/$name"
    echo "\\i '${path//\'/\'\'}'"  # a quote inside psql's quotes is doubled
    echo "INSERT INTO schema_migrations (version, applied_at) VALUES (:'version', now());"
    echo 'COMMIT;'
    echo "\\echo applied $version"
    echo '\endif'
  done
}

script | "$psql" -X -q -t -A -d "$url" -f -
