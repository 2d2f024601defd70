#!/usr/bin/env bash
# Sets up, checks the folder layering, runs the tests that start the programs as processes
# against the optimised build, then builds with sanitizers and runs every test. Exits non-zero
# on any failure.
#   build/       optimised build, the one ./run.sh starts: the program-level tests
#   build-test/  sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer): every test
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-deps.sh
scripts/check-layers.sh
jobs=$(nproc 2>/dev/null || echo 4)

# Timing that only the optimised build has shows in the programs started as processes.
cmake -S . -B build -DZORVAT_SANITIZE=OFF -DZORVAT_TESTS=ON >/dev/null
cmake --build build -j"$jobs" --target gateway_tests
# The build ./run.sh starts must never carry a sanitizer runtime.
if ldd build/bin/Parlens | grep -Eq 'lib(a|ub|t|l)san'; then
  echo "build/bin/Parlens links a sanitizer runtime" >&2
  exit 1
fi
ZORVAT_TEST_BIN_DIR="$PWD/build/bin" ZORVAT_TEST_HELPER="$PWD/build/tests" \
  build/tests/gateway_tests --gtest_filter='GatewayProgram.*:MainRoad.*'

cmake -S . -B build-test -DZORVAT_SANITIZE=ON -DZORVAT_TESTS=ON >/dev/null
cmake --build build-test -j"$jobs"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build-test --output-on-failure -j"$jobs" --timeout 300
