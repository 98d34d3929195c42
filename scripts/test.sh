#!/usr/bin/env bash
# Every test: set up, then
#   1. plain optimised (Release) build with warnings as errors, all tests with
#      ctest (the kill test with a few kills);
#   2. clang ASan+UBSan build of everything, all tests with ctest (this build
#      also holds the libFuzzer targets and their corpus replays; the kill
#      test with its full count);
#   3. ThreadSanitizer build, the concurrency tests with ctest;
#   4. each libFuzzer target for a bounded time, seeded with a temporary copy
#      of the shared corpus, the samples and the hostile seeds (fuzz/seeds);
#      any crash fails;
#   5. cppcheck;
#   6. the plain build installed into a temporary prefix, and an application
#      (examples/consumer) built against it out of tree with find_package and
#      with pkg-config, run on a bundled sample;
#   7. every test program of the plain build under valgrind's memcheck; any
#      memory error or leak fails;
#   8. the WebAssembly build (scripts/wasm.sh: emscripten and its packages
#      installed for this stage only, libpng and zlib from Debian's sources),
#      its test programs under Node, the npm tarball installed offline and
#      its node tests run there (byte for byte with the plain build's
#      command), and the favicon page in headless Chromium; where Chromium
#      cannot be installed that test is skipped and the summary says so.
# Every stage runs even when an earlier one fails; the exit status is non-zero
# when any stage failed. The last line reads "N passed, N failed".
#
# Knobs (environment): DIBKIT_JOBS (default nproc), DIBKIT_FUZZ_SECONDS (wall
# time for all fuzz targets, default 90, split between the batches that the
# cores allow but never less than 30 s a target), DIBKIT_STAGES (default
# "plain asan tsan fuzz lint install valgrind wasm"), DIBKIT_BUILD_ROOT (default
# ./build), DIBKIT_VALGRIND_FILTER (a gtest filter for the valgrind stage;
# default: all but the concurrency tests, which the TSan stage runs),
# DIBKIT_KILLS (the kill test's full count of kills, run in the ASan+UBSan
# stage; default 200) and DIBKIT_QUICK_KILLS (its count in the plain stage,
# default 24: that stage stays quick on a small machine).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

START_SECONDS=$SECONDS
STAGES="${DIBKIT_STAGES:-plain asan tsan fuzz lint install valgrind wasm}"
FULL_KILLS="${DIBKIT_KILLS:-200}"
QUICK_KILLS="${DIBKIT_QUICK_KILLS:-24}"
FUZZ_SECONDS="${DIBKIT_FUZZ_SECONDS:-90}"
FUZZ_MIN_SECONDS=30
TSAN_REGEX='Concurren|Thread|Parallel'
VALGRIND_FILTER='-*Concurren*:*Thread*:*Parallel*'
CORPUS_DIR="${DIBKIT_CORPUS_DIR:-$(cd "$DIBKIT_ROOT/.." && pwd)/shared/corpus}"
ASAN_BUILD="$DIBKIT_BUILD_ROOT/asan"
TSAN_BUILD="$DIBKIT_BUILD_ROOT/tsan"

TOTAL_PASSED=0
TOTAL_FAILED=0
SUMMARY=()
TMP_DIRS=()
CTEST_PREFIX=()
cleanup() { local d; for d in "${TMP_DIRS[@]}"; do rm -rf "$d"; done; }
trap cleanup EXIT

note() {  # stage, passed, failed, words
  TOTAL_PASSED=$((TOTAL_PASSED + $2))
  TOTAL_FAILED=$((TOTAL_FAILED + $3))
  SUMMARY+=("$(printf '%-6s %4d passed, %4d failed  %s' "$1" "$2" "$3" "$4")")
}

# run_ctest STAGE DIR [ctest arguments...]: runs ctest and counts its result.
run_ctest() {
  local stage="$1" dir="$2"; shift 2
  local log="$dir/ctest-output.log" started=$SECONDS rc
  dibkit_log "$stage: ctest $*"
  (cd "$dir" && "${CTEST_PREFIX[@]}" ctest --output-on-failure -j "$DIBKIT_JOBS" "$@") 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  local line total failed
  line="$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)"
  if [ -n "$line" ]; then
    failed="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")"
    total="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")"
    if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
    note "$stage" "$((total - failed))" "$failed" "ctest, $((SECONDS - started)) s"
  elif grep -q 'No tests were found' "$log" && [ "$rc" -eq 0 ]; then
    note "$stage" 0 0 "ctest found no matching tests"
  else
    note "$stage" 0 1 "ctest did not finish (status $rc)"
  fi
}

# configure_and_build STAGE DIR [cmake arguments...]; env CC/CXX may be set.
configure_and_build() {
  local stage="$1" dir="$2"; shift 2
  local started=$SECONDS
  dibkit_log "$stage: configure and build in ${dir#"$DIBKIT_ROOT"/}"
  if ! dibkit_configure "$dir" "$@"; then note "$stage" 0 1 "configure failed"; return 1; fi
  if ! dibkit_build "$dir"; then note "$stage" 0 1 "build failed"; return 1; fi
  dibkit_log "$stage: built in $((SECONDS - started)) s"
}

stage_plain() {
  local started=$SECONDS
  dibkit_log "plain: configure and build in ${DIBKIT_MAIN_BUILD#"$DIBKIT_ROOT"/}"
  if ! dibkit_configure_main; then note plain 0 1 "configure failed"; return; fi
  if ! dibkit_build "$DIBKIT_MAIN_BUILD"; then note plain 0 1 "build failed"; return; fi
  dibkit_log "plain: built in $((SECONDS - started)) s"
  DIBKIT_KILLS="$QUICK_KILLS" run_ctest plain "$DIBKIT_MAIN_BUILD"
}

stage_asan() {
  export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  CC=clang CXX=clang++ configure_and_build asan "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDIBKIT_WERROR=ON -DDIBKIT_SANITIZE=address,undefined -DDIBKIT_BUILD_FUZZ=ON \
    -DDIBKIT_BUILD_MANAGED=OFF || return
  DIBKIT_KILLS="$FULL_KILLS" run_ctest asan "$ASAN_BUILD"
}

stage_tsan() {
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  configure_and_build tsan "$TSAN_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIBKIT_WERROR=ON \
    -DDIBKIT_SANITIZE=thread -DDIBKIT_BUILD_MANAGED=OFF || return
  # ThreadSanitizer cannot map its shadow under some kernels' address-space
  # randomisation; run without it where the kernel lets us.
  if setarch "$(uname -m)" -R true 2>/dev/null; then CTEST_PREFIX=(setarch "$(uname -m)" -R); fi
  run_ctest tsan "$TSAN_BUILD" -R "$TSAN_REGEX"
  CTEST_PREFIX=()
}

stage_fuzz() {
  export ASAN_OPTIONS="detect_leaks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  local targets=() t
  for t in "$ASAN_BUILD"/bin/fuzz_*; do
    case "$t" in *_replay) continue ;; esac
    [ -x "$t" ] && targets+=("$t")
  done
  if [ "${#targets[@]}" -eq 0 ]; then
    note fuzz 0 1 "no fuzz targets were built in ${ASAN_BUILD#"$DIBKIT_ROOT"/}"
    return
  fi
  local work seeds artifacts logs
  work="$(mktemp -d "${TMPDIR:-/tmp}/dibkit-fuzz.XXXXXX")"
  TMP_DIRS+=("$work")
  seeds="$work/seeds"
  artifacts="$DIBKIT_BUILD_ROOT/fuzz-artifacts"
  logs="$DIBKIT_BUILD_ROOT/fuzz-logs"
  mkdir -p "$seeds" "$artifacts" "$logs"
  if [ -d "$CORPUS_DIR" ]; then
    local f n=0
    while IFS= read -r -d '' f; do
      cp "$f" "$seeds/$(tr '/' '_' <<<"${f#"$CORPUS_DIR"/}")"
      n=$((n + 1))
    done < <(find "$CORPUS_DIR" -type f ! -name '*.tsv' ! -name '*.md' ! -path '*/ref/*' -print0)
    dibkit_log "fuzz: $n seed files from the shared corpus"
  else
    dibkit_log "fuzz: no corpus at $CORPUS_DIR; starting from nothing"
  fi
  local own
  for own in "$DIBKIT_ROOT"/samples/*.* "$DIBKIT_ROOT"/fuzz/seeds/*; do
    case "$own" in *.py|*.md) continue ;; esac
    [ -f "$own" ] && cp "$own" "$seeds/own_$(basename "$own")"
  done
  # Targets share the cores: run them in batches of DIBKIT_JOBS, splitting
  # the wall-time budget between the batches.
  local batches=$(( (${#targets[@]} + DIBKIT_JOBS - 1) / DIBKIT_JOBS ))
  local each=$(( FUZZ_SECONDS / batches ))
  [ "$each" -lt "$FUZZ_MIN_SECONDS" ] && each=$FUZZ_MIN_SECONDS
  local i=0 pids=() names=()
  for t in "${targets[@]}"; do
    local name; name="$(basename "$t")"
    mkdir -p "$work/$name"
    cp -r "$seeds/." "$work/$name/"
    # The edit and save targets write their input as a file: keep inputs to
    # 64 KB, so that the large corpus files do not slow every run.
    local extra=()
    case "$name" in fuzz_save|fuzz_delete|fuzz_insert) extra=(-max_len=65536) ;; esac
    dibkit_log "fuzz: $name for $each s"
    timeout $((each + 120)) "$t" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 \
      "${extra[@]}" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$work/$name" \
      >"$logs/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
    i=$((i + 1))
    if [ $((i % DIBKIT_JOBS)) -eq 0 ]; then wait_fuzzers; fi
  done
  wait_fuzzers
}

# Waits for the fuzzers in pids/names and counts their results.
wait_fuzzers() {
  local k
  for k in "${!pids[@]}"; do
    local rc=0 name="${names[$k]}" log="$logs/${names[$k]}.log"
    wait "${pids[$k]}" || rc=$?
    local runs
    runs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -n 1)"
    if [ "$rc" -eq 0 ]; then
      note fuzz 1 0 "$name: ${runs:-?} inputs, no crash"
    else
      echo "---- $name failed (status $rc); last lines of its log:"
      tail -n 60 "$log"
      echo "---- crash inputs kept in ${artifacts#"$DIBKIT_ROOT"/}/"
      note fuzz 0 1 "$name: crashed (status $rc)"
    fi
  done
  pids=()
  names=()
}

# cppcheck over the filter, the host, its C interface and the command: any
# warning fails.
stage_lint() {
  local started=$SECONDS log="$DIBKIT_BUILD_ROOT/cppcheck.log"
  mkdir -p "$DIBKIT_BUILD_ROOT"
  if cppcheck --enable=warning,performance,portability --std=c++20 --inline-suppr --quiet \
      --error-exitcode=1 -I "$DIBKIT_ROOT/API/Filters/Bmp/Common" -I "$DIBKIT_ROOT/API/Filters/Bmp/Include" \
      -I "$DIBKIT_ROOT/host/include" \
      "$DIBKIT_ROOT"/API/Filters/Bmp/Common/*.cpp "$DIBKIT_ROOT"/host/kernel/*.cpp \
      "$DIBKIT_ROOT"/host/api/*.cpp "$DIBKIT_ROOT"/host/c/*.cpp "$DIBKIT_ROOT"/tools/dibkit/*.cpp "$DIBKIT_ROOT"/tools/manifest/*.cpp \
      >"$log" 2>&1; then
    note lint 1 0 "cppcheck, $((SECONDS - started)) s"
  else
    cat "$log"
    note lint 0 1 "cppcheck found problems"
  fi
}

# Every test program of the plain build (built here when the plain stage did
# not run) under memcheck, DIBKIT_JOBS at a time, each counted on its own:
# an invalid access, a use of an uninitialised value (a byte written to a
# file included) or a leak fails it. The managed tests run in Mono and are
# left out, and so are the concurrency tests (the TSan stage runs them):
# memcheck runs one thread at a time, and threads that wait for each other's
# file lock by spinning crawl there.
stage_valgrind() {
  local started=$SECONDS logs="$DIBKIT_BUILD_ROOT/valgrind-logs"
  if ! command -v valgrind >/dev/null 2>&1; then
    note valgrind 0 1 "valgrind is not installed"
    return
  fi
  if [ ! -f "$DIBKIT_MAIN_BUILD/build.ninja" ] && ! dibkit_configure_main; then
    note valgrind 0 1 "configure failed"
    return
  fi
  if ! dibkit_build "$DIBKIT_MAIN_BUILD"; then note valgrind 0 1 "build failed"; return; fi
  rm -rf "$logs"
  mkdir -p "$logs"
  local names=() src name
  for src in "$DIBKIT_ROOT"/tests/test_*.cpp; do
    name="$(basename "$src" .cpp)"
    [ -x "$DIBKIT_MAIN_BUILD/bin/$name" ] && names+=("$name")
  done
  local pids=() batch=() i=0
  for name in "${names[@]}"; do
    dibkit_log "valgrind: $name"
    (cd "$DIBKIT_MAIN_BUILD/tests" && valgrind --error-exitcode=99 --leak-check=full \
      --log-file="$logs/$name.valgrind.%p" \
      "$DIBKIT_MAIN_BUILD/bin/$name" --gtest_filter="${DIBKIT_VALGRIND_FILTER:-$VALGRIND_FILTER}" \
      >"$logs/$name.log" 2>&1) &
    pids+=($!)
    batch+=("$name")
    i=$((i + 1))
    if [ $((i % DIBKIT_JOBS)) -eq 0 ]; then wait_valgrind; fi
  done
  wait_valgrind
  dibkit_log "valgrind: $((SECONDS - started)) s"
}

# Waits for the valgrind runs in pids/batch and counts their results.
wait_valgrind() {
  local k
  for k in "${!pids[@]}"; do
    local rc=0 name="${batch[$k]}"
    wait "${pids[$k]}" || rc=$?
    # One log a process (a test that forks, a death test, gets one more);
    # what memcheck found is the sum of their error summaries.
    local errors
    errors="$(cat "$logs/$name".valgrind.* 2>/dev/null |
      sed -nE 's/^==[0-9]+== ERROR SUMMARY: ([0-9]+) errors.*/\1/p' | awk '{s += $1} END {print s + 0}')"
    if [ "$rc" -eq 0 ] && [ "$errors" -eq 0 ]; then
      note valgrind 1 0 "$name"
    else
      local why
      if [ "$errors" -gt 0 ]; then
        why="memcheck found $errors errors"
      else
        why="the test program failed (status $rc) and memcheck found no errors"
      fi
      echo "---- $name under valgrind failed: $why"
      grep -hE '^==[0-9]+== ' "$logs/$name".valgrind.* | head -n 80
      tail -n 20 "$logs/$name.log"
      note valgrind 0 1 "$name: $why, see ${logs#"$DIBKIT_ROOT"/}/$name.valgrind.*"
    fi
  done
  pids=()
  batch=()
}

# check STAGE WORDS COMMAND...: runs one check of a stage and counts it.
check() {
  local stage="$1" words="$2"; shift 2
  if "$@"; then
    note "$stage" 1 0 "$words"
  else
    note "$stage" 0 1 "$words: failed"
  fi
}

# Runs a program with no library path from the environment and compares the
# first line it prints with the one wanted.
prints() {  # want, program, arguments...
  local want="$1" have; shift
  have="$(env -u LD_LIBRARY_PATH "$@" | head -n 1)" || return 1
  [ "$have" = "$want" ] || { echo "have \"$have\", want \"$want\"" >&2; return 1; }
}

# The C interface from the install: its header alone as C99, examples/c
# built through the CMake package and through pkg-config, and the C test
# (tests/c) built and run against the installed library, as a C
# application would build them.
install_c() {  # prefix, work
  local prefix="$1" work="$2" sample="$DIBKIT_ROOT/samples/rgb24.bmp"
  local want="4 x 3, 24 bits per pixel, page 1 of 1" cflags="-std=c99 -pedantic -Wall -Wextra -Werror"
  # shellcheck disable=SC2086  # the flags are words
  check install "dibkit_c.h compiles alone as C99" \
    bash -c "echo '#include <dibkit/dibkit_c.h>' | cc $cflags -fsyntax-only -x c - -I'$prefix/include'"
  if cmake -S "$DIBKIT_ROOT/examples/c" -B "$work/c-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="$cflags" >"$work/c-cmake.log" 2>&1 && ninja -C "$work/c-cmake" >>"$work/c-cmake.log" 2>&1; then
    check install "find_package C example prints $want" prints "$want" "$work/c-cmake/dibkit_c_example" "$sample"
    check install "the C example saves a PNG" \
      env -u LD_LIBRARY_PATH "$work/c-cmake/dibkit_c_example" "$sample" "$work/c-example.png"
    check install "the C example's PNG is one" \
      bash -c "head -c 8 '$work/c-example.png' | od -An -c | grep -q 'P   N   G'"
  else
    cat "$work/c-cmake.log"
    note install 0 1 "find_package C example did not build"
  fi
  local pc libdir
  pc="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs dibkit)" &&
    libdir="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=libdir dibkit)"
  # shellcheck disable=SC2086
  if [ -n "$pc" ] && cc $cflags -o "$work/pkg-c-example" "$DIBKIT_ROOT/examples/c/main.c" $pc -Wl,-rpath,"$libdir"; then
    check install "pkg-config C example prints $want" prints "$want" "$work/pkg-c-example" "$sample"
  else
    note install 0 1 "pkg-config C example did not build"
  fi
  # shellcheck disable=SC2086
  if [ -n "$pc" ] && cc $cflags -o "$work/test_c_api" "$DIBKIT_ROOT/tests/c/test_c_api.c" $pc -Wl,-rpath,"$libdir"; then
    check install "the C test passes on the installed library" \
      env -u LD_LIBRARY_PATH "$work/test_c_api" "$DIBKIT_ROOT/samples"
  else
    note install 0 1 "the C test did not build against the install"
  fi
  awk '/^```c$/ { on = 1; next } on && /^```$/ { exit } on' "$DIBKIT_ROOT/README.md" >"$work/readme.c"
  tail -n +2 "$DIBKIT_ROOT/examples/c/main.c" >"$work/example.c"
  check install "the README's C example is examples/c/main.c" cmp "$work/readme.c" "$work/example.c"
}

# Debian's python3 with the packages the set-up installed (the first python3
# on PATH may be another one).
DIBKIT_PYTHON="${DIBKIT_PYTHON:-/usr/bin/python3}"

# The README's block that follows the line `<!-- ci: NAME -->`.
readme_block() {  # name
  awk -v tag="<!-- ci: $1 -->" '$0 == tag { found = 1; next }
    found && /^```/ { if (on) exit; on = 1; next } on' "$DIBKIT_ROOT/README.md"
}

# The gdk-pixbuf loader from the install: it lies under the prefix, a loaders
# cache made with gdk-pixbuf-query-loaders names it, and the loader test runs
# on it with the installed command; the README's GNOME example runs; the
# README's command for the system's cache, pointed at a cache of our own,
# keeps gdk-pixbuf's loaders and lets ours read bitmaps, icons and cursors.
install_gdk_pixbuf() {  # prefix, work
  local prefix="$1" work="$2" module query moduledir
  module="$(find "$prefix" -name libpixbufloader-dibkit.so | head -n 1)"
  if [ -z "$module" ]; then
    note install 0 1 "the gdk-pixbuf loader is not installed"
    return
  fi
  query="$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)"
  moduledir="$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)"
  "$query" "$module" >"$work/loaders.cache"
  check install "gdk-pixbuf-query-loaders takes the installed loader" grep -q libpixbufloader-dibkit "$work/loaders.cache"
  check install "the loader test passes on the installed loader" env -u LD_LIBRARY_PATH \
    "$DIBKIT_PYTHON" "$DIBKIT_ROOT/gdk-pixbuf/test_loader.py" --cache "$work/loaders.cache" \
    --dibkit "$prefix/bin/dibkit" --corpus "$CORPUS_DIR" --samples "$DIBKIT_ROOT/samples"

  mkdir -p "$work/gnome"
  cp "$DIBKIT_ROOT/samples/icon_png.ico" "$work/gnome/app.ico"
  readme_block gnome >"$work/gnome/example.sh"
  check install "the README's GNOME example runs" bash -c "cd '$work/gnome' &&
    env -u LD_LIBRARY_PATH -u GDK_PIXBUF_MODULE_FILE PATH=/usr/bin:\$PATH PREFIX='$prefix' bash -euo pipefail example.sh &&
    test -s app-thumbnail.png"

  # The system-wide command, with GDK_PIXBUF_MODULE_FILE standing for the
  # system's cache.
  readme_block gnome-system | sed 's/^sudo //' >"$work/gnome/system.sh"
  check install "the README's system-wide command keeps gdk-pixbuf's loaders and puts ours first" \
    bash -c "cd '$work/gnome' && GDK_PIXBUF_MODULE_FILE='$work/gnome/system.cache' PREFIX='$prefix' bash -euo pipefail system.sh &&
      grep -q libpixbufloader-dibkit system.cache && grep -q libpixbufloader-ico system.cache &&
      GDK_PIXBUF_MODULE_FILE='$work/gnome/system.cache' '$DIBKIT_PYTHON' -c '
import sys, gi
gi.require_version(\"GdkPixbuf\", \"2.0\")
from gi.repository import GdkPixbuf
for f in sys.argv[1:]:
    loader = GdkPixbuf.PixbufLoader()
    loader.write(open(f, \"rb\").read())
    loader.close()
    assert loader.get_format().get_name() == \"dibkit\", f
' app.ico '$DIBKIT_ROOT/samples/rgb24.bmp' '$DIBKIT_ROOT/samples/pointer.cur'"
}

# The Python package from the install: `pip install ./python` into a fresh
# virtual environment (Debian's python3 with its system packages: Pillow,
# numpy, pytest) without the network, then its tests with the library and
# command of the prefix, and the README's Python example. pytest's status 5
# (no test collected) is a failure.
install_python() {  # prefix, work
  local prefix="$1" work="$2" venv="$2/venv" rc
  # From a copy, so that the build leaves nothing in the source tree.
  cp -r "$DIBKIT_ROOT/python" "$work/python"
  if ! "$DIBKIT_PYTHON" -m venv --system-site-packages "$venv" >"$work/venv.log" 2>&1 ||
      ! (cd "$work" && "$venv/bin/pip" install --no-index ./python) >>"$work/venv.log" 2>&1; then
    cat "$work/venv.log"
    note install 0 1 "pip install ./python failed"
    return
  fi
  note install 1 0 "pip install ./python, offline, into a fresh virtual environment"
  (cd "$work" && env -u LD_LIBRARY_PATH -u PYTHONPATH DIBKIT_PREFIX="$prefix" DIBKIT_CORPUS="$CORPUS_DIR" \
    DIBKIT_SAMPLES="$DIBKIT_ROOT/samples" "$venv/bin/python" -B -m pytest -p no:cacheprovider \
    -q "$DIBKIT_ROOT/python/tests") 2>&1 | tail -n 15
  rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 5 ]; then
    note install 0 1 "pytest collected no tests in python/tests"
  else
    check install "the Python tests pass on the installed package and prefix" test "$rc" -eq 0
  fi
  mkdir -p "$work/python-example"
  cp "$DIBKIT_ROOT/samples/icon256.png" "$work/python-example/logo.png"
  cp "$DIBKIT_ROOT/samples/icon.ico" "$work/python-example/app.ico"
  readme_block python >"$work/python-example/example.py"
  check install "the README's Python example runs" bash -c "cd '$work/python-example' &&
    env -u LD_LIBRARY_PATH DIBKIT_PREFIX='$prefix' '$venv/bin/python' -B example.py &&
    test -s logo.ico && test -s pointer.cur"
}

# Installs the plain build and builds examples/consumer against the install,
# as an application would: out of tree, once through the CMake package and
# once through pkg-config. The consumers and the installed command run
# without LD_LIBRARY_PATH; the command once more after its prefix was moved,
# which only a RUNPATH relative to its own place survives.
stage_install() {
  local started=$SECONDS
  dibkit_log "install: build in ${DIBKIT_MAIN_BUILD#"$DIBKIT_ROOT"/}"
  if ! dibkit_configure_main >/dev/null || ! dibkit_build "$DIBKIT_MAIN_BUILD"; then
    note install 0 1 "the plain build failed"
    return
  fi
  local work prefix sample="$DIBKIT_ROOT/samples/rgb24.bmp" want
  work="$(mktemp -d "${TMPDIR:-/tmp}/dibkit-install.XXXXXX")"
  TMP_DIRS+=("$work")
  prefix="$work/prefix"
  if ! cmake --install "$DIBKIT_MAIN_BUILD" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    note install 0 1 "cmake --install failed"
    return
  fi
  # What the installed command says of the sample is what the consumers
  # must print.
  want="$(env -u LD_LIBRARY_PATH "$prefix/bin/dibkit" info "$sample" |
    sed -nE 's/^  size: +([0-9]+) x ([0-9]+) pixels$/\1 x \2/p')"
  check install "installed dibkit runs" test -n "$want"

  local h all=0
  for h in "$prefix"/include/dibkit/*.h; do
    echo "#include <dibkit/$(basename "$h")>" |
      c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ - -I"$prefix/include" || all=1
  done
  check install "each installed header compiles alone" test "$all" -eq 0

  local flags="-Wall -Wextra -Werror"
  if cmake -S "$DIBKIT_ROOT/examples/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$flags" >"$work/cmake.log" 2>&1 && ninja -C "$work/cmake" >>"$work/cmake.log" 2>&1; then
    check install "find_package consumer prints $want" prints "$want" "$work/cmake/dibkit_consumer" "$sample"
  else
    cat "$work/cmake.log"
    note install 0 1 "find_package consumer did not build"
  fi

  local pc libdir
  pc="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs dibkit)" &&
    libdir="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=libdir dibkit)"
  # shellcheck disable=SC2086  # the flags are words
  if [ -n "$pc" ] && c++ -std=c++20 $flags -o "$work/pkg-consumer" "$DIBKIT_ROOT/examples/consumer/main.cpp" \
      $pc -Wl,-rpath,"$libdir"; then
    check install "pkg-config consumer prints $want" prints "$want" "$work/pkg-consumer" "$sample"
  else
    note install 0 1 "pkg-config consumer did not build"
  fi

  # The README shows the example that was just built (without its first,
  # comment line): the two must not drift apart.
  awk '/^```cpp$/ { on = 1; next } on && /^```$/ { exit } on' "$DIBKIT_ROOT/README.md" >"$work/readme.cpp"
  tail -n +2 "$DIBKIT_ROOT/examples/consumer/main.cpp" >"$work/example.cpp"
  check install "the README's example is examples/consumer/main.cpp" cmp "$work/readme.cpp" "$work/example.cpp"

  install_c "$prefix" "$work"
  install_gdk_pixbuf "$prefix" "$work"
  install_python "$prefix" "$work"

  mv "$prefix" "$work/moved"
  check install "installed dibkit runs from a moved prefix" prints "$sample: bmp (6)" \
    "$work/moved/bin/dibkit" info "$sample"
  dibkit_log "install: $((SECONDS - started)) s"
}

# The WebAssembly build and its tests (scripts/wasm.sh). The plain build's
# command is what the module's outputs are compared with; it is built here
# when the plain stage did not run.
stage_wasm() {
  local started=$SECONDS
  # shellcheck source=wasm.sh
  source "$DIBKIT_ROOT/scripts/wasm.sh"
  if ! wasm_install_packages; then note wasm 0 1 "emscripten could not be installed"; return; fi
  if [ ! -f "$DIBKIT_MAIN_BUILD/build.ninja" ] && ! dibkit_configure_main >/dev/null; then
    note wasm 0 1 "configure of the plain build failed"
    return
  fi
  if ! dibkit_build "$DIBKIT_MAIN_BUILD" dibkit >/dev/null; then
    note wasm 0 1 "the plain build's command did not build"
    return
  fi
  if ! wasm_build ON; then note wasm 0 1 "the WebAssembly build failed"; return; fi
  wasm_test note
  dibkit_log "wasm: $((SECONDS - started)) s"
}

dibkit_install_packages || exit 1
for s in $STAGES; do
  case "$s" in
    plain) stage_plain ;;
    asan) stage_asan ;;
    tsan) stage_tsan ;;
    fuzz) stage_fuzz ;;
    lint) stage_lint ;;
    valgrind) stage_valgrind ;;
    install) stage_install ;;
    wasm) stage_wasm ;;
    *) echo "dibkit: unknown stage $s" >&2; note "$s" 0 1 "unknown stage" ;;
  esac
done

echo
echo "== summary ($((SECONDS - START_SECONDS)) s)"
for line in "${SUMMARY[@]}"; do echo "   $line"; done
echo "$TOTAL_PASSED passed, $TOTAL_FAILED failed"
[ "$TOTAL_FAILED" -eq 0 ]
