#!/usr/bin/env bash
# Sets everything up and runs every test: unit tests and integration tests against the real
# server process, a PostgreSQL server started in a temporary folder, real HTTP clients and a
# headless browser. The build uses AddressSanitizer and UndefinedBehaviorSanitizer, and treats
# warnings as errors. Then the engine's, the pools' and the libcurl loop's tests run again built
# with ThreadSanitizer, and each fuzz harness runs for a few processor seconds (scripts/fuzz.sh).
#
#   scripts/test.sh [ctest arguments]    e.g. -L unit, -LE slow, -R accounts_test
#
# TEST_JOBS (2) tests run at once; FUZZ_SECONDS (10) of processor time per harness, 0 skips the
# fuzzers; TSAN=0 skips the ThreadSanitizer run; WERROR=OFF looks past a new warning.
set -euo pipefail
cd "$(dirname "$0")/.."

# glibc's malloc in transparent huge pages where the kernel offers them on request: page faults
# are dear on a virtual machine, and a compiler takes many in freshly mapped 4 KiB pages (clang on
# one batch of the server: 184,000 faults in small pages, 28,000 in huge ones, 15 % less
# processor time). The sanitized programs have their own allocator and are not affected.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:-glibc.malloc.hugetlb=1}

started=$SECONDS
ticks=$(getconf CLK_TCK)
# The machine's busy time so far, in ticks: the first line of /proc/stat without idle and iowait.
machine_busy() {
  local cpu user nice system idle iowait irq softirq steal
  read -r cpu user nice system idle iowait irq softirq steal _ </proc/stat
  echo $((user + nice + system + irq + softirq + steal))
}
busy_at_start=$(machine_busy)
# Each step's end: seconds since the start; the processor seconds (user and system) that the
# finished steps' processes took, which other work on the machine does not inflate; and the
# machine's busy seconds since the start, which also count what those processes do not (the
# browser's renderers, which their parent does not wait for).
stamp() {
  local stat
  read -ra stat </proc/$$/stat
  printf 'test.sh: %-28s %4ds  cpu %5ds  machine %5ds\n' "$1" $((SECONDS - started)) \
    $(((stat[15] + stat[16]) / ticks)) $((($(machine_busy) - busy_at_start) / ticks))
}

scripts/install-deps.sh
if [[ ! -d tests/node/node_modules ]]; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
fi
stamp "packages"

build=${BUILD_DIR:-build-test}
tsan_build=${TSAN_BUILD_DIR:-build-tsan}
# Ten processor seconds per harness. The fuzz build waits at the lowest priority until the tests
# leave it room, which is near their end, so the fuzzers mostly run after the tests and as fast
# as alone: ten seconds fuzz as much as the ten seconds of the clock they once had.
fuzz_seconds=${FUZZ_SECONDS:-10}
# The programs ThreadSanitizer checks: the engine (HTTP/1.1, HTTP/2, handlers on their loops),
# the database pool, the work pool and the libcurl loop, where threads meet.
tsan_tests=(server_http1_test server_http2_floods_test server_handlers_test work_pool_test
            db_pool_test db_pool_waiting_test curl_loop_test)

# Ninja for a new build folder (an existing one keeps the generator it was made with). Line
# tables only (-g1): the sanitizers' reports name files and lines, and the build takes less time.
# A folder's sources (and its unit tests) are compiled as one unity batch: 17 % less processor
# time than batches of eight, at the price of compiling a whole folder again after a change.
generator() { [[ -f $1/CMakeCache.txt ]] || ! command -v ninja >/dev/null || echo "-GNinja"; }
# Configures the build folder $1 with the compiler $2 and the settings after it; a folder made
# with another compiler is made again.
configure() {
  local dir=$1 compiler=$2
  shift 2
  if [[ -f $dir/CMakeCache.txt ]] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$compiler" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S . -B "$dir" $(generator "$dir") -DCMAKE_CXX_COMPILER="$compiler" "$@" >/dev/null
}
# The sanitizer builds use clang (CXX names another compiler): it compiles this code with the
# sanitizers in half of GCC's processor time.
compiler=$(command -v "${CXX:-clang++}")
# A new compiler warning fails the run (WERROR=OFF in the environment to look past one).
configure "$build" "$compiler" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DSANITIZE=ON \
  -DBUILD_TESTING=ON -DWERROR="${WERROR:-ON}" -DUNITY_BATCH=0 -DUNIT_TEST_BATCH=0
cmake --build "$build" -j "$(nproc)"
stamp "sanitizer build"

# The fuzz and ThreadSanitizer builds, and then the fuzzing, run beside the tests at the lowest
# priority, on the processor time the tests leave (they wait on processes and sockets much of
# the time); each fuzzer has its processor seconds however busy the machine is (scripts/fuzz.sh).
# Started with the sanitizer build instead, they took from it more than they gained.
logs=$build/test-logs
mkdir -p "$logs"
rm -f "$logs/builds.done"
# Whatever of it still runs when this script ends (a failed test ends it early) ends with it.
stop_tree() {
  local child
  for child in $(pgrep -P "$1"); do stop_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
background=()
trap 'for pid in "${background[@]}"; do stop_tree "$pid"; done' EXIT
(
  set -e
  renice -n 19 -p "$BASHPID" >/dev/null
  if [[ $fuzz_seconds -gt 0 ]]; then scripts/fuzz.sh build >"$logs/fuzz-build.log" 2>&1; fi
  if [[ ${TSAN:-1} != 0 ]]; then
    # A program per unit test source, so only the programs checked here are built; unoptimised,
    # which takes a quarter less processor time to build than -O1 and finds the same races.
    configure "$tsan_build" "$compiler" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
      -DTSAN=ON -DBUILD_TESTING=ON -DWERROR="${WERROR:-ON}" -DUNIT_TEST_PROGRAMS=OFF
    cmake --build "$tsan_build" -j "$(nproc)" --target "${tsan_tests[@]}"
  fi >"$logs/tsan-build.log" 2>&1
  touch "$logs/builds.done"
) &
builds=$!
background+=("$builds")
fuzzing=
if [[ $fuzz_seconds -gt 0 ]]; then
  # Every parser fuzzed briefly (FUZZ_SECONDS of processor time per harness, two at a time),
  # failing on any crash and replaying the inputs of crashes fixed before; once the builds are
  # done. A starved input may wait on the clock, so one counts as a hang after 60 s, not 10.
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    while kill -0 "$builds" 2>/dev/null; do sleep 1; done
    [[ -e $logs/builds.done ]] || exit 0
    FUZZ_BUILD=0 FUZZ_TIMEOUT=60 scripts/fuzz.sh "$fuzz_seconds" >"$logs/fuzz.log" 2>&1
  ) &
  fuzzing=$!
  background+=("$fuzzing")
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
(cd "$build" && ctest --output-on-failure -j "${TEST_JOBS:-2}" "$@") || status=$?
stamp "tests"

if ! wait "$builds"; then
  echo "test.sh: the fuzz or ThreadSanitizer build failed:" >&2
  tail -n 40 "$logs/fuzz-build.log" "$logs/tsan-build.log" >&2 2>/dev/null || true
  exit 1
fi
stamp "fuzz and ThreadSanitizer builds"
((status == 0)) || exit "$status"

if [[ ${TSAN:-1} != 0 ]]; then
  pattern="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
  (cd "$tsan_build" && TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --output-on-failure -j "${TEST_JOBS:-2}" -R "$pattern")
  stamp "ThreadSanitizer tests"
fi

if [[ -n $fuzzing ]]; then
  fuzz_status=0
  wait "$fuzzing" || fuzz_status=$?
  cat "$logs/fuzz.log"
  stamp "fuzzing"
  ((fuzz_status == 0)) || exit "$fuzz_status"
fi
