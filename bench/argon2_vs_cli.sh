#!/usr/bin/env bash
# One Argon2id hash with the default parameters (64 MiB, t=1, a lane per core, 32-byte key):
# our hash_password beside Debian's argon2 command with the same parameters. Both are timed the
# same way, as a whole process from start to exit, alternating runs; the medians are compared.
# Release build. Goal: ours within 10 % of the command.
#
#   bench/argon2_vs_cli.sh [RUNS, default 21]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-21}
build=${BENCH_BUILD_DIR:-$root/build-bench}
cores=$(nproc)
command -v argon2 >/dev/null || { echo "the argon2 command is not installed" >&2; exit 1; }

echo "building (Release) in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target password -j"$cores" >/dev/null
g++ -std=c++20 -O2 -DNDEBUG -I"$root/src" "$root/bench/argon2_bench.cpp" \
  "$build/libpassword.a" "$build/libbase.a" -largon2 -lcrypto -lpthread -o "$build/argon2_bench"

now_us() { local t=${EPOCHREALTIME/./}; echo "${t#0}"; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

ours=() cli=() inner=()
for ((i = 0; i < runs; i++)); do
  t0=$(now_us)
  inner+=("$("$build/argon2_bench" 1)")
  t1=$(now_us)
  printf 'correct horse battery staple' | argon2 somesalt16bytes! -id -t 1 -k 65536 -p "$cores" -l 32 -r >/dev/null
  t2=$(now_us)
  ours+=($(( (t1 - t0) ))) cli+=($(( (t2 - t1) )))
done

o=$(printf '%s\n' "${ours[@]}" | median)
c=$(printf '%s\n' "${cli[@]}" | median)
n=$(printf '%s\n' "${inner[@]}" | median)
awk -v o="$o" -v c="$c" -v n="$n" -v p="$cores" -v runs="$runs" 'BEGIN {
  printf "argon2id m=65536 KiB t=1 p=%d, median of %d runs\n", p, runs
  printf "  hash_password process: %8.1f ms  (inside the call: %.1f ms)\n", o / 1000, n
  printf "  argon2 command:        %8.1f ms\n", c / 1000
  printf "  ratio ours / command:  %8.3f  (goal <= 1.10)\n", o / c
}'
