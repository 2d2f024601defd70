#!/usr/bin/env bash
# Fails when a folder includes a header of a folder it may not use: shared libraries depend only
# on those below them, a program's parts only on the shared libraries and the parts before them,
# and no shared library on a program's folder. Plug-ins keep to themselves; any folder may use a
# plug-in's entry-point header (plugins/<name>/<name>_api.h). Tests and benchmarks may use all.
#   scripts/check-layers.sh [ROOT]     check the tree at ROOT (default: this checkout)
#   scripts/check-layers.sh --self-test   plant an upward include in a copy and expect a failure
set -euo pipefail

# folder: the folders it may include from (besides itself).
read -r -d '' RULES <<'EOT' || true
platform:
quendal: platform
runtime: platform quendal
text: platform quendal runtime
net: platform quendal runtime text
queue: platform quendal runtime text net
logs: platform quendal runtime text net queue
http: platform quendal runtime text net
wap: platform quendal runtime text
mime: platform quendal runtime text net queue logs wap
mms: platform quendal runtime text net queue logs http wap mime
gateway/common: platform quendal runtime text net queue logs http wap mime mms
gateway/inbound: platform quendal runtime text net queue logs http wap mime mms gateway/common
gateway/smsc: platform quendal runtime text net queue logs http wap mime mms gateway/common gateway/inbound
gateway/web: platform quendal runtime text net queue logs http wap mime mms gateway/common gateway/inbound gateway/smsc
gateway/smpp_server: platform quendal runtime text net queue logs http wap mime mms gateway/common gateway/inbound gateway/smsc
gateway: platform quendal runtime text net queue logs http wap mime mms gateway/common gateway/inbound gateway/smsc gateway/web gateway/smpp_server
relay/core: platform quendal runtime text net queue logs http wap mime mms
relay/routes: platform quendal runtime text net queue logs http wap mime mms relay/core
relay/dll: platform quendal runtime text net queue logs http wap mime mms
relay/front: platform quendal runtime text net queue logs http wap mime mms relay/core
relay/adapt: platform quendal runtime text net queue logs http wap mime mms relay/core
relay/deliver: platform quendal runtime text net queue logs http wap mime mms relay/core relay/routes relay/dll
relay/mm1: platform quendal runtime text net queue logs http wap mime mms relay/core relay/routes relay/adapt relay/deliver relay/dll
relay/mm7: platform quendal runtime text net queue logs http wap mime mms relay/core relay/routes relay/deliver
relay/mail: platform quendal runtime text net queue logs http wap mime mms relay/core relay/routes relay/adapt relay/deliver
relay/pages: platform quendal runtime text net queue logs http wap mime mms relay/core
relay: platform quendal runtime text net queue logs http wap mime mms relay/core relay/dll relay/routes relay/front relay/adapt relay/deliver relay/mm1 relay/mm7 relay/mail relay/pages
tools/parlenr: platform quendal runtime text
tools/converter: platform
tools/harbek: platform quendal runtime text net queue logs wap mime mms
tools/tolvacc: platform quendal runtime
control/model: platform quendal runtime text net queue logs http wap mime mms
control/qt: platform quendal runtime text net queue logs http wap mime mms control/model
control: platform quendal runtime text net queue logs http wap mime mms control/model control/qt
EOT

check() {
  local root=$1 failures=0 folder allowed file inc target ok a
  while IFS=: read -r folder allowed; do
    [ -n "$folder" ] || continue
    [ -d "$root/$folder" ] || continue
    # Only the folder's own files: its subfolders have rules of their own, and fuzz drivers are
    # test programs.
    while IFS= read -r file; do
      while IFS= read -r inc; do
        target=${inc%/*}
        [ "$inc" = "$target" ] && continue            # same-folder include without a path
        [ "$target" = "$folder" ] && continue
        [[ "$inc" =~ ^plugins/([a-z]+)/([a-z]+)_api\.h$ ]] && [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] && continue
        ok=0
        for a in $allowed; do [ "$target" = "$a" ] && ok=1; done
        if [ $ok = 0 ]; then
          echo "layer rule: ${file#"$root"/} includes \"$inc\" ($folder may not use $target)" >&2
          failures=$((failures + 1))
        fi
      done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
    done < <(find "$root/$folder" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' \))
  done <<< "$RULES"
  # Plug-ins: their own folder, platform and quendal's stateless tables only, and the link core
  # the UCP/EMI and CIMD2 plug-ins share.
  local dir
  for dir in "$root"/plugins/*/; do
    [ -d "$dir" ] || continue
    folder=plugins/$(basename "$dir")
    while IFS= read -r file; do
      while IFS= read -r inc; do
        target=${inc%/*}
        [ "$inc" = "$target" ] && continue
        case "$target" in "$folder"|"$folder"/*|platform|quendal|plugins/link_core) continue ;; esac
        echo "layer rule: ${file#"$root"/} includes \"$inc\" (a plug-in keeps to itself)" >&2
        failures=$((failures + 1))
      done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
    done < <(find "$dir" -type f \( -name '*.cpp' -o -name '*.h' \))
  done
  if [ $failures -gt 0 ]; then
    echo "layer rules: $failures include(s) reach a folder they may not use" >&2
    return 1
  fi
  echo "layer rules: every include is allowed"
}

if [ "${1:-}" = "--self-test" ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/text" "$tmp/gateway/web" "$tmp/plugins/mordax"
  printf '#include "runtime/debug_log.h"\n#include "plugins/mordax/mordax_api.h"\n' > "$tmp/text/good.cpp"
  check "$tmp" >/dev/null || { echo "self-test: a clean tree was refused" >&2; exit 1; }
  for planted in 'text/bad.cpp:#include "gateway/web/web_server.h"' \
                 'text/bad.cpp:#include "queue/queue_file.h"' \
                 'plugins/mordax/bad.cpp:#include "runtime/debug_log.h"'; do
    rm -f "$tmp/text/bad.cpp" "$tmp/plugins/mordax/bad.cpp"
    printf '%s\n' "${planted#*:}" > "$tmp/${planted%%:*}"
    if check "$tmp" 2>/dev/null; then
      echo "self-test: the planted include ${planted} was not caught" >&2
      exit 1
    fi
  done
  # And the real tree with an upward include planted into a copy of one file.
  cp -r "$here/text" "$tmp/real-text"
  rm -rf "$tmp/text" && mv "$tmp/real-text" "$tmp/text"
  printf '#include "gateway/smsc/interface_thread.h"\n' >> "$tmp/text/charset.cpp"
  if check "$tmp" 2>/dev/null; then
    echo "self-test: an include of a program folder from text/ was not caught" >&2
    exit 1
  fi
  echo "layer rules self-test: planted violations are caught"
  exit 0
fi

check "${1:-$(cd "$(dirname "$0")/.." && pwd)}"
