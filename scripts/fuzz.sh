#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# in build-fuzz/ unless FUZZ_BUILD_DIR says otherwise) and runs each for a while:
#
#   scripts/fuzz.sh [seconds]       # seconds per harness, 60 unless given
#   FUZZ_ONLY=http1_request scripts/fuzz.sh 300
#   scripts/fuzz.sh build           # only build them
#
# The harnesses run FUZZ_JOBS at a time (the number of cores unless set); FUZZ_BUILD=0 runs
# what was built before without building.
#
# Each harness first replays the inputs of fuzz/regressions/<name>/ (crashes found and fixed),
# then fuzzes from the seeds of fuzz/corpus/<name>/ plus what earlier runs of this build found
# (kept in the build folder, never written into fuzz/). A crash leaves its input in
# <build>/crashes/<name>/. Prints the executions and coverage each harness reached (libFuzzer's
# last "#N DONE cov: ... ft: ..." line) and fails when any harness crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if [[ $seconds != build && ( ! $seconds =~ ^[0-9]+$ || $seconds -lt 1 ) ]]; then
  echo "usage: $0 [seconds per harness | build]" >&2
  exit 2
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}
root=$(pwd)

if [[ ${FUZZ_BUILD:-1} != 0 ]]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Debug keeps Boost's assertions on; -O1 keeps the fuzzers fast enough.
  generator=()
  [[ -f $build/CMakeCache.txt ]] || ! command -v ninja >/dev/null || generator=(-GNinja)
  # Line tables (-g1) are all a crash's stack needs.
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_CXX_COMPILER=clang++ -DFUZZ=ON -DBUILD_TESTING=OFF -DWERROR=ON "${launcher[@]}" >/dev/null
  cmake --build "$build" --target fuzz -j "$(nproc)"
fi
[[ $seconds == build ]] && exit 0

export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${FUZZ_UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

names=()
for f in fuzz/*.cpp; do
  name=$(basename "$f" .cpp)
  if [[ -n ${FUZZ_ONLY:-} && " $FUZZ_ONLY " != *" $name "* ]]; then continue; fi
  names+=("$name")
done

# One harness: replays its regressions, then fuzzes; writes its summary line to
# $build/logs/<name>.summary and fails when it crashed.
fuzz_one() {
  local name=$1
  local bin=$build/fuzz/fuzz_$name
  local log=$build/logs/$name.log
  local work=$build/corpus/$name
  local crashes=$build/crashes/$name
  local summary_file=$build/logs/$name.summary
  mkdir -p "$(dirname "$log")" "$work" "$crashes"

  local regressions=(fuzz/regressions/"$name"/*)
  if [[ -e ${regressions[0]} ]]; then
    if ! "$bin" "${regressions[@]}" >"$build/logs/$name.regressions.log" 2>&1; then
      echo "fuzz: $name: a regression input crashes again; see $build/logs/$name.regressions.log" >&2
      tail -n 30 "$build/logs/$name.regressions.log" >&2
      printf '%-18s regression input crashed\n' "$name" >"$summary_file"
      return 1
    fi
  fi

  echo "fuzz: $name for ${seconds}s"
  local status=ok
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$root/$crashes/" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    status=CRASHED
    echo "fuzz: $name crashed; the input is in $crashes/, the log in $log" >&2
    grep -E 'ERROR|SUMMARY|broken promise|Assertion|runtime error' "$log" | head -n 20 >&2 || true
  fi
  local done_line
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
  printf '%-18s %-8s %s\n' "$name" "$status" "${done_line:-(no DONE line)}" >"$summary_file"
  [[ $status == ok ]]
}

jobs_at_once=${FUZZ_JOBS:-$(nproc)}
for name in "${names[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_at_once)); do wait -n || true; done
  rm -f "$build/logs/$name.summary"
  fuzz_one "$name" &
done
wait || true
failed=()
summary=()
for name in "${names[@]}"; do
  line=$(cat "$build/logs/$name.summary" 2>/dev/null || printf '%-18s (did not finish)' "$name")
  summary+=("$line")
  [[ $line =~ ^[^[:space:]]+[[:space:]]+ok[[:space:]] ]] || failed+=("$name")
done

echo
echo "fuzz: ${seconds}s per harness"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
