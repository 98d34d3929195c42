#!/usr/bin/env bash
# The dibkit command talks to the host's C++ API only: no filter entry point
# (flt...) is named in its sources, and no header is included but its own,
# the host API's (dibkit/...) other than the records for bindings, and
# system or library headers. Prints each offending line; exits 1 on any.
set -uo pipefail
dir="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/dibkit}"
status=0
if grep -nE '\bflt[A-Z][A-Za-z]*' "$dir"/*.cpp "$dir"/*.h; then
  echo "check-command-seam: the command names a filter entry point" >&2
  status=1
fi
while IFS= read -r line; do
  file="${line%%:*}"
  header="$(sed -E 's/.*#include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")"
  case "$header" in
    dibkit/records.h) ;;  # the dispatch records are the bindings' road, not the command's
    dibkit/*) continue ;;
    */*) ;;
    *) [ -f "$dir/$header" ] && continue ;;
  esac
  echo "$line"
  echo "check-command-seam: $file includes $header, which is not the host API" >&2
  status=1
done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir"/*.cpp "$dir"/*.h)
exit $status
