#!/usr/bin/env bash
# Sets everything up and runs the server in development mode on http://127.0.0.1:8080 (PORT to
# change it). Unless DATABASE_URL is set, a local PostgreSQL cluster in .devdb/ is created on the
# first run, started, and migrated. Extra arguments go to the server (e.g. -baseurl=...).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DWERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target members

if [[ -z ${DATABASE_URL:-} ]]; then
  DATABASE_URL=$(scripts/devdb.sh | tail -n 1)
  export DATABASE_URL
else
  scripts/migrate.sh "$DATABASE_URL"
fi

# A development session key, kept so that sign-ins survive a restart of the server.
if [[ -z ${SESSION_KEY:-} ]]; then
  mkdir -p .devdb
  [[ -s .devdb/session_key ]] || head -c 12 /dev/urandom | base64 | tr '+/' '-_' | head -c 16 > .devdb/session_key
  SESSION_KEY=$(cat .devdb/session_key)
  export SESSION_KEY
fi

port=${PORT:-8080}
exec build/members -addr="127.0.0.1:$port" -baseurl="http://localhost:$port" "$@"
