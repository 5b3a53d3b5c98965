#!/usr/bin/env bash
# Sets everything up and runs the server in development mode on http://127.0.0.1:8080 (PORT to
# change it; links in mail use the same address). Unless DATABASE_URL is set, a local PostgreSQL cluster in .devdb/ is created on the
# first run, started, and migrated. Unless SMTP_URL is set, a mail catcher with a web page
# receives the mail the server sends. Extra arguments go to the server (e.g. -baseurl=...).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target members

# What this script starts it stops again when the server ends: the mail catcher, and the
# development database unless it was running already. Ctrl-C, or SIGINT or SIGTERM sent to this
# script, stops the server gracefully first (a second one stops it at once).
started_db=
mail_pid=
server_pid=
cleanup() {
  if [[ -n $mail_pid ]]; then
    kill "$mail_pid" 2>/dev/null || true
    wait "$mail_pid" 2>/dev/null || true
  fi
  if [[ -n $started_db ]]; then
    echo "dev: stopping the development database (scripts/devdb.sh starts it again)" >&2
    scripts/devdb.sh stop || true
  fi
}
trap cleanup EXIT
# A signal before the server runs ends the script (and so runs cleanup); once it runs, the
# signal is passed on to the server and the script waits for it to end.
on_signal() {
  if [[ -n $server_pid ]]; then
    kill -"$1" "$server_pid" 2>/dev/null || true
  else
    exit $((128 + $(kill -l "$1")))
  fi
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM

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
# A development secrets key (two-step sign-in), made once for this checkout and kept likewise.
if [[ -z ${SECRETS_KEY:-} ]]; then
  mkdir -p .devdb
  [[ -s .devdb/secrets_key ]] || head -c 36 /dev/urandom | base64 | tr '+/' '-_' > .devdb/secrets_key
  SECRETS_KEY=$(cat .devdb/secrets_key)
  export SECRETS_KEY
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
# Links in mail name the address printed here: a browser keeps a separate sign-in (cookie) for
# localhost and for 127.0.0.1.
echo "dev: the site is at http://127.0.0.1:$port/"
# Not exec: the shell stays to stop what it started when the server ends. The server runs in a
# session of its own, so that Ctrl-C in the terminal reaches it once, through on_signal.
setsid build/members -addr="127.0.0.1:$port" -baseurl="http://127.0.0.1:$port" "$@" </dev/null &
server_pid=$!
status=0
# wait returns early when a signal is handled; wait again until the server has ended.
while :; do
  wait "$server_pid" && status=0 || status=$?
  kill -0 "$server_pid" 2>/dev/null || break
done
exit "$status"
