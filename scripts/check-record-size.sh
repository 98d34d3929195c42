#!/usr/bin/env bash
# The bitmap record's size differs with the width of pointers (272 bytes on
# 64-bit targets, 260 on 32-bit WebAssembly): code passes
# sizeof(_BITMAPHANDLE), never the number. Fails, naming the lines, where a
# call is given the literal 272 as an argument.
#   scripts/check-record-size.sh ROOT
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
found="$(cd "$root" && grep -rnE '[(, ]272u?[,)]' host tests fuzz bench tools API examples \
  --include='*.cpp' --include='*.h' --include='*.c' 2>/dev/null)"
if [ -n "$found" ]; then
  echo "the record size as a number (use sizeof(_BITMAPHANDLE)):"
  echo "$found"
  exit 1
fi
echo "no literal record size"
