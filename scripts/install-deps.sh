#!/usr/bin/env bash
# Installs the Debian packages the server, its tests and its benchmarks need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build lld
  clang libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev
  libnghttp2-dev libssl-dev libpq-dev libargon2-dev libcurl4-openssl-dev libctemplate-dev libicu-dev
  libbrotli-dev zlib1g-dev
  libcbor-dev
  libqrencode-dev
  libgtest-dev libgmock-dev
  postgresql postgresql-client
  procps curl nghttp2-client wrk nginx-light argon2 openssl oathtool
  chromium nodejs npm
  python3-aiosmtpd python3-prometheus-client pgbouncer
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian's packages on some machines.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  # env, not a prefix: sudo would drop the variable before apt-get saw it.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
