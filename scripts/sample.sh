#!/usr/bin/env bash
# The main job on the samples bundled in samples/: set up, build the dibkit
# command, describe every sample with `dibkit info` and convert every one to
# PNG with `dibkit convert` into build/sample-out/; then build a multi-size
# icon from the bundled PNG pictures with `dibkit icon` (16, 32 and 48 pixels
# as bitmap images, 256 as a PNG-compressed one), list its pages with
# `dibkit pages` and convert one page back to PNG.
# Exits non-zero when the set-up, the build or any sample fails.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

dibkit_install_packages || exit 1
dibkit_configure_main >/dev/null || { echo "dibkit: configuring failed" >&2; exit 1; }
dibkit_build "$DIBKIT_MAIN_BUILD" dibkit || { echo "dibkit: building failed" >&2; exit 1; }

DIBKIT_BIN="$DIBKIT_MAIN_BUILD/bin/dibkit"
OUT="$DIBKIT_BUILD_ROOT/sample-out"
mkdir -p "$OUT"

shopt -s nullglob nocaseglob
samples=()
for f in "$DIBKIT_ROOT"/samples/*.{bmp,dib,rle,ico,cur}; do samples+=("$f"); done
shopt -u nocaseglob
if [ "${#samples[@]}" -eq 0 ]; then
  echo "dibkit: no samples found in $DIBKIT_ROOT/samples" >&2
  exit 1
fi

passed=0
failed=0
for f in "${samples[@]}"; do
  name="$(basename "$f")"
  echo
  echo "-- $name"
  if "$DIBKIT_BIN" info "$f"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  png="$OUT/${name%.*}.png"
  if "$DIBKIT_BIN" convert "$f" "$png"; then
    echo "   converted to ${png#"$DIBKIT_ROOT"/}"
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done

step() {
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
}

echo
echo "-- an icon from samples/icon{16,32,48,256}.png"
icon="$OUT/app.ico"
step "$DIBKIT_BIN" icon "$icon" "$DIBKIT_ROOT"/samples/icon16.png "$DIBKIT_ROOT"/samples/icon32.png \
  "$DIBKIT_ROOT"/samples/icon48.png "$DIBKIT_ROOT"/samples/icon256.png
step "$DIBKIT_BIN" pages "$icon"
page="$OUT/app.page2.png"
if "$DIBKIT_BIN" convert "$icon" "$page" --page 2; then
  echo "   page 2 converted to ${page#"$DIBKIT_ROOT"/}"
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

echo
echo "samples: ${#samples[@]} files, PNG files and app.ico in ${OUT#"$DIBKIT_ROOT"/}"
echo "sample: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
