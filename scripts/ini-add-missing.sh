#!/usr/bin/env bash
# Adds KEY=VALUE to [SECTION] of an INI file only when that section has no KEY yet, so a
# default never replaces an operator's setting. Sections and keys match without case, as the
# programs read them; the file and the section are made when missing, CRLF files keep CRLF.
#   scripts/ini-add-missing.sh FILE SECTION KEY VALUE
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 FILE SECTION KEY VALUE" >&2; exit 2; }
file=$1 section=$2 key=$3 value=$4
[ -e "$file" ] || (umask 027 && : > "$file")
tmp=$(mktemp "$file.XXXXXX")
trap 'rm -f "$tmp"' EXIT
awk -v section="$section" -v key="$key" -v value="$value" '
  function trim(s) { gsub(/^[ \t]+|[ \t\r]+$/, "", s); return s }
  { line = $0; sub(/\r$/, "", line) }
  /\r$/ { eol = "\r\n" }
  # Leaving the section without having met the key: add it as the section'"'"'s last line.
  inside && line ~ /^[ \t]*\[/ { if (!found) printf "%s=%s%s", key, value, eol; inside = 0; done = 1 }
  line ~ /^[ \t]*\[/ && !done {
    name = trim(line); sub(/^\[/, "", name); sub(/\].*$/, "", name)
    if (tolower(trim(name)) == tolower(section)) { inside = 1; seen = 1 }
  }
  inside && line !~ /^[ \t]*[;\[]/ && index(line, "=") {
    if (tolower(trim(substr(line, 1, index(line, "=") - 1))) == tolower(key)) found = 1
  }
  { print }
  END {
    if (eol == "") eol = "\n"
    if (inside && !found) printf "%s=%s%s", key, value, eol
    else if (!seen) printf "[%s]%s%s=%s%s", section, eol, key, value, eol
  }
' "$file" > "$tmp"
chmod --reference="$file" "$tmp"
mv "$tmp" "$file"
