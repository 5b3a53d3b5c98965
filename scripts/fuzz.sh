#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# in build-fuzz/ unless FUZZ_BUILD_DIR says otherwise) and runs each for a while:
#
#   scripts/fuzz.sh [seconds]       # processor seconds per harness, 60 unless given
#   FUZZ_ONLY=http1_request scripts/fuzz.sh 300
#   scripts/fuzz.sh build           # only build them
#
# A harness runs until it has had its seconds of processor time (then it is asked to stop), not
# for a span of the clock: on a busy machine, or at a low priority beside other work, each still
# fuzzes as much as on an idle one. The harnesses run FUZZ_JOBS at a time (the number of cores
# unless set); FUZZ_BUILD=0 runs what was built before without building. FUZZ_TIMEOUT (10) is
# the seconds of the clock one input may take before it counts as a hang.
#
# Each harness first replays the inputs of fuzz/regressions/<name>/ (crashes found and fixed),
# then fuzzes from the seeds of fuzz/corpus/<name>/ plus what earlier runs of this build found
# (kept in the build folder, never written into fuzz/). A crash leaves its input in
# <build>/crashes/<name>/. Prints the executions and coverage each harness reached (libFuzzer's
# last status line and its count of executions) and fails when any harness crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if [[ $seconds != build && ( ! $seconds =~ ^[0-9]+$ || $seconds -lt 1 ) ]]; then
  echo "usage: $0 [seconds per harness | build]" >&2
  exit 2
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}
[[ $build == /* ]] || build=$(pwd)/$build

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

  echo "fuzz: $name for ${seconds} processor seconds"
  local status=ok
  "$bin" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$name" >"$log" 2>&1 &
  local pid=$! stat
  # Its processor time (user and system, fields 14 and 15 of /proc/PID/stat) checked five
  # times a second. At the budget it gets SIGUSR1: libFuzzer stops before its next input, prints
  # its stats and exits with 0. (SIGINT would not do: libFuzzer's handler for it allocates, and
  # deadlocks when the signal lands inside the sanitizer's allocator.) Should it still run
  # FUZZ_TIMEOUT + 30 s later, it is killed and counts as failed, so a run never hangs.
  local asked_at= hung=0
  while read -ra stat 2>/dev/null <"/proc/$pid/stat" && [[ ${stat[2]} != Z ]]; do
    if [[ -z $asked_at ]] && ((stat[13] + stat[14] >= seconds * ticks)); then
      kill -USR1 "$pid" 2>/dev/null || true
      asked_at=$SECONDS
    elif [[ -n $asked_at ]] && ((SECONDS - asked_at > ${FUZZ_TIMEOUT:-10} + 30)); then
      kill -KILL "$pid" 2>/dev/null || true
      hung=1
      break
    fi
    sleep 0.2
  done
  local code=0
  wait "$pid" || code=$?
  if ((hung)); then
    status=HUNG
    echo "fuzz: $name did not stop when asked and was killed; its log is $log" >&2
  elif ((code != 0)); then
    status=CRASHED
    echo "fuzz: $name crashed; the input is in $crashes/, the log in $log" >&2
    grep -E 'ERROR|SUMMARY|broken promise|Assertion|runtime error|timeout' "$log" | head -n 20 >&2 || true
  fi
  local last runs
  last=$(grep -E '^#[0-9]+[[:space:]]' "$log" | tail -n 1 | sed -E 's/^#[0-9]+[[:space:]]+[A-Za-z]+[[:space:]]+//; s/ rss:.*//; s/(==[0-9]*== |INFO: ).*//' || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf '%-18s %-8s %s\n' "$name" "$status" "${runs:-?} runs; ${last:-(no status line)}" >"$summary_file"
  [[ $status == ok ]]
}

ticks=$(getconf CLK_TCK)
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
echo "fuzz: ${seconds} processor seconds per harness"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
