#!/usr/bin/env bash
# Writes that survive a crash: kills `dibkit` with SIGKILL at points spread
# over the whole run of an insert, a page deletion and a plain conversion
# over an existing file, and checks that the file is afterwards byte for
# byte either the old one or the new one, with its permissions, and that
# nothing but the command's own temporary copy (".NAME.dibkit-XXXXXX") can
# be left beside it.
#
# A command killed with SIGKILL cannot remove its temporary copy. The next
# run that writes the same file removes it (no live process holds its lock):
# after every kill that left one, the same command runs again and must leave
# nothing beside the file. The original is never touched before the rename
# that replaces it whole.
#
#   bash tests/kill_test.sh DIBKIT [KILLS]
#
# KILLS defaults to $DIBKIT_KILLS or 200; DIBKIT_KILL_IMAGES (default 300)
# sets the icon's image count (64 x 64 PNG-compressed images of noise, about
# 16 KB each). The last line reads "kill test: N kills, ...".
set -uo pipefail

DIBKIT="${1:?usage: kill_test.sh DIBKIT [KILLS]}"
KILLS="${2:-${DIBKIT_KILLS:-200}}"
IMAGES="${DIBKIT_KILL_IMAGES:-300}"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/dibkit-kill.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
EDIT="$WORK/edit"  # holds only the icon being edited and the command's copies
mkdir -p "$EDIT"

fail() { echo "kill test: $*" >&2; exit 1; }
now_us() { local t; t=$(date +%s%N); echo $((t / 1000)); }
hash_of() { sha256sum "$1" | cut -d' ' -f1; }
sleep_us() { sleep "$(printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)))"; }

# A bitmap of noise: file header, 40-byte header, W x H pixels at B bits.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)); }
noise_bmp() {  # OUT W H BPP
  local size=$((($2 * $4 + 31) / 32 * 4 * $3))
  {
    printf "BM$(le32 $((54 + size)))$(le32 0)$(le32 54)"
    printf "$(le32 40)$(le32 "$2")$(le32 "$3")$(le16 1)$(le16 "$4")$(le32 0)$(le32 "$size")"
    printf "$(le32 0)$(le32 0)$(le32 0)$(le32 0)"
    head -c "$size" /dev/urandom
  } >"$1"
}

# The icon: IMAGES pages, PNG-compressed (64 x 64 at 32 bits of noise do not
# compress), so that inserting or deleting moves megabytes.
noise_bmp "$WORK/noise.bmp" 64 64 32
noise_bmp "$WORK/x.bmp" 16 16 24
noise_bmp "$WORK/large.bmp" 1024 768 24
"$DIBKIT" convert "$WORK/x.bmp" "$WORK/x.png" >/dev/null || fail "cannot make the picture to insert"
sources=()
for ((i = 0; i < IMAGES; ++i)); do sources+=("$WORK/noise.bmp"); done
"$DIBKIT" icon "$WORK/base.ico" "${sources[@]}" --png >/dev/null || fail "cannot build the icon"
chmod 0640 "$WORK/base.ico"
BASE_HASH="$(hash_of "$WORK/base.ico")"
BASE_SIZE="$(stat -c %s "$WORK/base.ico")"
MIDDLE=$((IMAGES / 2))

# The edits: insertions in front of the first and a middle page, deletions
# of the first and the last page.
OPS=(
  "convert $WORK/x.png $EDIT/big.ico --insert --to-page 1"
  "convert $WORK/x.png $EDIT/big.ico --insert --to-page $MIDDLE"
  "delete-page $EDIT/big.ico 1"
  "delete-page $EDIT/big.ico $IMAGES"
  "convert $WORK/large.bmp $EDIT/big.ico --format bmp --bpp 8"
)

fresh_copy() {
  rm -f "$EDIT"/.big.ico.dibkit-* "$EDIT/big.ico"
  cp -p "$WORK/base.ico" "$EDIT/big.ico"
}

leftovers() { find "$EDIT" -mindepth 1 ! -name big.ico | wc -l; }
strangers() { find "$EDIT" -mindepth 1 ! -name big.ico ! -name '.big.ico.dibkit-*' | wc -l; }

# A clean run of each edit: the file it must give, and how long it takes
# (the fastest of three, so that a busy machine spreads the kills wider
# rather than narrower).
NEW_HASH=()
DURATION=()
for k in "${!OPS[@]}"; do
  best=0
  for round in 1 2 3; do
    fresh_copy
    start=$(now_us)
    # shellcheck disable=SC2086
    "$DIBKIT" ${OPS[$k]} >/dev/null 2>&1 || fail "clean run of '${OPS[$k]}' failed"
    took=$(($(now_us) - start))
    if [ "$best" -eq 0 ] || [ "$took" -lt "$best" ]; then best=$took; fi
    h="$(hash_of "$EDIT/big.ico")"
    if [ "$round" -gt 1 ] && [ "$h" != "${NEW_HASH[$k]}" ]; then fail "'${OPS[$k]}' gives different files"; fi
    NEW_HASH[$k]="$h"
  done
  [ "${NEW_HASH[$k]}" != "$BASE_HASH" ] || fail "'${OPS[$k]}' did not change the file"
  [ "$(leftovers)" -eq 0 ] || fail "a clean run of '${OPS[$k]}' left files beside the icon"
  DURATION[$k]=$best
  echo "kill test: '${OPS[$k]//"$WORK"\//}' takes $((best / 1000)) ms"
done

# Kill i lands at a fraction of its edit's clean run time, spread evenly by
# the golden ratio over 0 to 120 % of it: the last sixth lets some runs
# finish, which must then have given the new file.
old=0 new=0 finished=0 copies=0 removed=0
for ((i = 0; i < KILLS; ++i)); do
  k=$((i % ${#OPS[@]}))
  fraction=$(((i * 618034) % 1000000))
  delay=$((DURATION[k] * fraction * 12 / 10 / 1000000))
  fresh_copy
  # shellcheck disable=SC2086
  "$DIBKIT" ${OPS[$k]} >/dev/null 2>&1 &
  pid=$!
  sleep_us "$delay"
  kill -KILL "$pid" 2>/dev/null
  { wait "$pid"; } 2>/dev/null
  rc=$?
  [ -f "$EDIT/big.ico" ] || fail "kill $i ('${OPS[$k]}' after $delay us): the icon is gone"
  h="$(hash_of "$EDIT/big.ico")"
  mode="$(stat -c %a "$EDIT/big.ico")"
  [ "$mode" = 640 ] || fail "kill $i: the icon's permissions became $mode"
  [ "$(strangers)" -eq 0 ] || fail "kill $i: files other than the command's copy beside the icon: $(ls -A "$EDIT")"
  left=$(leftovers)
  if [ "$rc" -eq 0 ]; then
    finished=$((finished + 1))
    [ "$h" = "${NEW_HASH[$k]}" ] || fail "kill $i: '${OPS[$k]}' finished but the file is not the new one"
    [ "$left" -eq 0 ] || fail "kill $i: '${OPS[$k]}' finished and left its copy behind"
  elif [ "$rc" -ne 137 ]; then
    fail "kill $i: '${OPS[$k]}' ended with status $rc"
  fi
  copies=$((copies + left))
  if [ "$left" -gt 0 ]; then
    # Its status does not matter (a deletion of the last page may now name
    # no page): only what it leaves beside the file.
    # shellcheck disable=SC2086
    "$DIBKIT" ${OPS[$k]} >/dev/null 2>&1
    [ "$(leftovers)" -eq 0 ] || fail "kill $i: the next '${OPS[$k]}' left the killed run's copy: $(ls -A "$EDIT")"
    removed=$((removed + left))
  fi
  if [ "$h" = "$BASE_HASH" ]; then
    old=$((old + 1))
  elif [ "$h" = "${NEW_HASH[$k]}" ]; then
    new=$((new + 1))
  else
    cp "$EDIT/big.ico" "${TMPDIR:-/tmp}/dibkit-kill-damaged.ico"
    fail "kill $i ('${OPS[$k]}' after $delay us): the file ($(stat -c %s "$EDIT/big.ico") bytes, was $BASE_SIZE) is neither the old nor the new one; kept as ${TMPDIR:-/tmp}/dibkit-kill-damaged.ico"
  fi
done
echo "kill test: $KILLS kills on a $IMAGES-image icon of $BASE_SIZE bytes: $old left the old file, $new the new one ($finished runs had finished), $copies temporary copies left behind and removed by the next run ($removed); no damaged file"
