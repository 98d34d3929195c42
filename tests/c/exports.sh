#!/usr/bin/env bash
# exports.sh LIBRARY HEADER: the library's soname carries the C interface's
# major version, its dynamic symbols are exactly the calls the header
# declares (each under the interface's version node), and nothing else
# (no C++ symbol, no helper) is exported.
set -euo pipefail
lib="$1" header="$2"
fail=0
soname="$(readelf -d "$lib" | sed -nE 's/.*Library soname: \[(.*)\]/\1/p')"
abi="$(sed -nE 's/^#define DIBKIT_C_ABI_VERSION ([0-9]+)$/\1/p' "$header")"
if [ "$soname" != "libdibkit_c.so.$abi" ]; then
  echo "soname is '$soname', want libdibkit_c.so.$abi"
  fail=1
fi
exported="$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ { print $3 }' | sed 's/@.*//' |
  grep -v '^DIBKIT_C_[0-9]*$' | sort -u)"
declared="$(grep -oE 'DIBKIT_C_API [^(]*\b(dibkit_[a-z0-9_]+)\(' "$header" |
  sed -E 's/.*\b(dibkit_[a-z0-9_]+)\($/\1/' | sort -u)"
if [ "$exported" != "$declared" ]; then
  echo "exported and declared calls differ (< exported only, > declared only):"
  diff <(echo "$exported") <(echo "$declared") || true
  fail=1
fi
unversioned="$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ { print $3 }' |
  grep '^dibkit_' | grep -v '@@DIBKIT_C_1$' || true)"
if [ -n "$unversioned" ]; then
  echo "calls without the version node DIBKIT_C_1: $unversioned"
  fail=1
fi
n="$(echo "$declared" | wc -l)"
[ "$fail" -eq 0 ] && echo "libdibkit_c exports its $n calls only, soname $soname"
exit "$fail"
