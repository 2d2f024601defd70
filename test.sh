#!/usr/bin/env bash
# Sets up, checks the folder layering, builds with sanitizers and runs every test, then runs the
# tests that start the programs as processes again against the optimised build. Exits non-zero
# on any failure.
#   build-test/  sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer): every test
#   build/       optimised build, the one ./run.sh starts: the program-level tests
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-deps.sh
scripts/check-layers.sh
jobs=$(nproc 2>/dev/null || echo 4)

cmake -S . -B build-test -DZORVAT_SANITIZE=ON -DZORVAT_TESTS=ON >/dev/null
cmake --build build-test -j"$jobs"
(
  export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  ctest --test-dir build-test --output-on-failure -j"$jobs" --timeout 300
)

# Timing that only the optimised build has shows in the programs started as processes.
cmake -S . -B build -DZORVAT_SANITIZE=OFF -DZORVAT_TESTS=ON >/dev/null
cmake --build build -j"$jobs" --target gateway_tests
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 -R '^(GatewayProgram|MainRoad)\.'
