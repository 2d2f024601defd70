#!/usr/bin/env bash
# Sets up, builds with sanitizers and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-deps.sh
jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build -DZORVAT_SANITIZE=ON -DZORVAT_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300
