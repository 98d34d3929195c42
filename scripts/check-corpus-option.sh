#!/usr/bin/env bash
# -DDIBKIT_CORPUS_DIR=... reaches the tests: configures the project into a
# temporary folder with a corpus elsewhere and checks the tests' compile
# definition. Exits 1 when the default corpus is used instead.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
want="/nonexistent/corpus-given-on-the-command-line"
if ! cmake -S "$root" -B "$dir" -G Ninja -DDIBKIT_BUILD_TESTS=ON -DDIBKIT_BUILD_MANAGED=OFF \
     -DDIBKIT_BUILD_FUZZ=OFF -DDIBKIT_BUILD_BENCH=OFF -DDIBKIT_CORPUS_DIR="$want" >"$dir/.log" 2>&1; then
  cat "$dir/.log"
  echo "check-corpus-option: configure failed" >&2
  exit 1
fi
if ! grep -q "DIBKIT_CORPUS_DIR=\\\\\"$want\\\\\"" "$dir/build.ninja"; then
  grep -o 'DIBKIT_CORPUS_DIR=[^ ]*' "$dir/build.ninja" | sort -u >&2
  echo "check-corpus-option: the tests do not get -DDIBKIT_CORPUS_DIR=$want" >&2
  exit 1
fi
