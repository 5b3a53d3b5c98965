#!/usr/bin/env bash
# Peak resident memory of 200 threads calling hash_password at once with the default
# parameters. Goal: under (cores + 1) x 64 MiB + 150 MiB. Release build.
#
#   bench/hash_memory.sh [THREADS, default 200]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
threads=${1:-200}
build=${BENCH_BUILD_DIR:-$root/build-bench}

echo "building (Release) in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target password -j"$(nproc)" >/dev/null
g++ -std=c++20 -O2 -DNDEBUG -I"$root/src" "$root/bench/hash_memory.cpp" \
  "$build/libpassword.a" "$build/libbase.a" -largon2 -lcrypto -lpthread -o "$build/hash_memory"
"$build/hash_memory" "$threads"
