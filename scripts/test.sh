#!/usr/bin/env bash
# Sets everything up and runs every test: unit tests and integration tests against the real
# server process, a PostgreSQL server started in a temporary folder, real HTTP clients and a
# headless browser. The build uses AddressSanitizer and UndefinedBehaviorSanitizer, and treats
# warnings as errors. Then each fuzz harness runs for a few seconds (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
if [[ ! -d tests/node/node_modules ]]; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
fi

build=${BUILD_DIR:-build-test}
# A new compiler warning fails the run (WERROR=OFF in the environment to look past one).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_TESTS=ON \
  -DWERROR="${WERROR:-ON}" >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --output-on-failure -j "${TEST_JOBS:-2}" "$@")

# Every parser fuzzed briefly (FUZZ_SECONDS per harness; 0 skips), failing on any crash and
# replaying the inputs of crashes fixed before.
if [[ ${FUZZ_SECONDS:-10} -gt 0 ]]; then
  scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
fi
