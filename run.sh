#!/usr/bin/env bash
# Sets up, builds and starts the gateway on the default configuration in ./data.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-deps.sh
jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs"
export ZORVAT_HOME="$PWD/data"
mkdir -p "$ZORVAT_HOME"
if [ ! -x build/bin/Parlens ]; then
  echo "The gateway program Parlens is not part of this build yet." >&2
  exit 1
fi
exec build/bin/Parlens "$@"
