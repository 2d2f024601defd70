#!/usr/bin/env bash
# Sets up, builds the optimised programs in build/ and starts the gateway and the MMS relay on
# the default configuration in ./data. The sanitizer build of ./test.sh lives apart, in build-test/.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-deps.sh
jobs=$(nproc 2>/dev/null || echo 4)
# Sanitizers off whatever the cache holds, so the service is always the optimised build.
cmake -S . -B build -DZORVAT_SANITIZE=OFF >/dev/null
cmake --build build -j"$jobs" --target Parlens Parlen Tolvex TolvexDLL Harbek Tolvacc Parlenr Mordax Ulvane Corvish Fenlis Sarvoq Wendral
export ZORVAT_HOME="$PWD/data"
mkdir -p "$ZORVAT_HOME"
# The relay's SMTP server defaults to port 25, which needs root and is often a local mail
# server's: a first run takes 2525 instead. A port the operator set stays as it is.
scripts/ini-add-missing.sh "$ZORVAT_HOME/TOLVEX.INI" TOLVEX SMTPPort 2525
# The MMS relay runs beside the gateway and stops with it.
build/bin/Tolvex &
relay=$!
trap 'kill -TERM "$relay" 2>/dev/null; wait "$relay" 2>/dev/null' EXIT
build/bin/Parlens "$@"
