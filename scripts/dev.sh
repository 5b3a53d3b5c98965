#!/usr/bin/env bash
# Sets everything up and runs the server in development mode on http://127.0.0.1:8080 (PORT to
# change it). Unless DATABASE_URL is set, a local PostgreSQL cluster in .devdb/ is created on the
# first run, started, and migrated. Unless SMTP_URL is set, a mail catcher with a web page
# receives the mail the server sends. Extra arguments go to the server (e.g. -baseurl=...).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target members

# What this script starts it stops again when the server ends (Ctrl-C stops the server
# gracefully): the mail catcher, and the development database unless it was running already.
started_db=
mail_pid=
cleanup() {
  [[ -n $mail_pid ]] && kill "$mail_pid" 2>/dev/null || true
  if [[ -n $started_db ]]; then
    echo "dev: stopping the development database (scripts/devdb.sh starts it again)" >&2
    scripts/devdb.sh stop || true
  fi
}
trap cleanup EXIT

if [[ -z ${DATABASE_URL:-} ]]; then
  [[ -f .devdb/data/postmaster.pid ]] || started_db=1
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

# --- mail catcher -------------------------------------------------------------------------
# Unless SMTP_URL is set, mail goes to a local catcher (maildev from npm, kept in .devmail/)
# whose web page shows every message sent; it stops when the server stops.
if [[ -z ${SMTP_URL:-} ]]; then
  [[ -x .devmail/node_modules/.bin/maildev ]] ||
    npm install --silent --no-audit --no-fund --prefix .devmail maildev@3 >/dev/null
  smtp_port=${DEVMAIL_SMTP_PORT:-1025}
  web_port=${DEVMAIL_WEB_PORT:-1080}
  # No STARTTLS: the catcher's certificate is its own, and nothing leaves the machine.
  .devmail/node_modules/.bin/maildev --ip 127.0.0.1 --web-ip 127.0.0.1 -s "$smtp_port" -w "$web_port" \
    --hide-extensions STARTTLS >.devmail/maildev.log 2>&1 &
  mail_pid=$!
  export SMTP_URL="smtp://127.0.0.1:$smtp_port"
  export MAIL_FROM=${MAIL_FROM:-"Members <noreply@members.localhost>"}
  echo "dev: mail sent by the server is shown at http://127.0.0.1:$web_port/ (log: .devmail/maildev.log)"
fi
# --- end of mail catcher ------------------------------------------------------------------

port=${PORT:-8080}
# Not exec: the shell stays to stop what it started when the server ends. The server takes
# Ctrl-C (SIGINT) as a graceful stop; the shell waits for it meanwhile.
trap ':' INT
status=0
build/members -addr="127.0.0.1:$port" -baseurl="http://localhost:$port" "$@" || status=$?
exit "$status"
