#!/usr/bin/env bash
# The WebAssembly build: Debian's emscripten, libpng and zlib compiled with it
# from Debian's own sources, the filter, the host and the module of the npm
# package in web/ (copied into web/dist/), and the tests under Node.
#
#   scripts/wasm.sh            build the module into web/dist/
#   scripts/wasm.sh test       build, then run the test programs under Node,
#                              the package's tests from an installed tarball
#                              and the browser test (headless Chromium, when
#                              it can be installed; said when it cannot)
#
# Nothing is downloaded but Debian packages and their sources (apt) and the
# browser test's driver (npm). The build folder is $DIBKIT_BUILD_ROOT/wasm,
# the libraries' in $DIBKIT_BUILD_ROOT/wasm-deps. scripts/test.sh's wasm stage
# runs the same functions; source this file to get them.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

DIBKIT_WASM_BUILD="$DIBKIT_BUILD_ROOT/wasm"
DIBKIT_WASM_DEPS="$DIBKIT_BUILD_ROOT/wasm-deps"
# The compiler and what the tests need beside it; Node itself when the
# machine has none. The browser is optional: its test is skipped, and says
# so, where it cannot be installed.
DIBKIT_WASM_PACKAGES=(emscripten googletest dpkg-dev patch)
DIBKIT_BROWSER_PACKAGES=(chromium)
# Source packages of the libraries, from the release's main archive.
DIBKIT_WASM_SOURCES=(zlib libpng1.6)
# The browser test's driver (24: the last major version that runs on Node 20).
DIBKIT_PUPPETEER_VERSION="${DIBKIT_PUPPETEER_VERSION:-24}"
DIBKIT_TYPESCRIPT_VERSION="${DIBKIT_TYPESCRIPT_VERSION:-5}"

wasm_log() { dibkit_log "wasm: $*"; }

# Installs the stage's packages (root only; otherwise says what is missing).
wasm_install_packages() {
  local want=("${DIBKIT_WASM_PACKAGES[@]}")
  command -v node >/dev/null 2>&1 || want+=(nodejs)
  command -v npm >/dev/null 2>&1 || want+=(npm)
  dibkit_install_these "${want[@]}"
}

# True when a browser is there or was installed now.
wasm_install_browser() {
  wasm_browser >/dev/null && return 0
  dibkit_install_these "${DIBKIT_BROWSER_PACKAGES[@]}" >/dev/null 2>&1 || return 1
  wasm_browser >/dev/null
}

wasm_browser() { command -v chromium || command -v chromium-browser; }

# The environment emscripten needs here: Debian's node modules (acorn, for
# emcc's own JavaScript passes) where the machine's Node looks, and its
# optimiser held to the cores the build may use.
wasm_env() {
  local acorn
  acorn="$(dpkg -L node-acorn 2>/dev/null | grep -m1 '/acorn/package.json$')"
  if [ -n "$acorn" ]; then
    NODE_PATH="$(dirname "$(dirname "$acorn")")${NODE_PATH:+:$NODE_PATH}"
    export NODE_PATH
  fi
  export EMCC_CORES="$DIBKIT_JOBS" BINARYEN_CORES=1
}

# deb-src entries for the release's main archive, made from the machine's own
# deb entries (deb822 .sources files or one-line lists), without the
# security archive (whose newer sources are not always there to fetch).
wasm_source_entries() {
  local codename="$1" f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v want="$codename" '
      function flush() {
        if (uris != "" && suites ~ ("(^| )" want "( |$)") && types ~ /deb/)
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n%s\n", uris, want,
                 (signed != "" ? "Signed-By: " signed "\n" : "")
        uris = suites = types = signed = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { types = $0 }
      /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); signed = $0 }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v want="$codename" '$1 == "deb" && $0 !~ /^#/ {
        i = 2; opts = ""
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        if ($(i + 1) == want) printf "deb-src%s %s %s main\n", opts, $i, want
      }' "$f" | sed 's/^/# one-line: /'
  done
}

# Fetches and unpacks the libraries' Debian sources into the deps folder,
# once, through a side apt configuration: the machine's own lists and
# sources stay as they are.
wasm_fetch_sources() {
  local src="$DIBKIT_WASM_DEPS/src" apt="$DIBKIT_WASM_DEPS/apt"
  if [ -f "$src/.fetched" ]; then return 0; fi
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  if [ -z "$codename" ]; then echo "dibkit: no release codename in /etc/os-release" >&2; return 1; fi
  rm -rf "$src" "$apt"
  mkdir -p "$src" "$apt/parts" "$apt/lists/partial"
  wasm_source_entries "$codename" | grep -v '^# one-line: ' >"$apt/parts/dibkit-src.sources"
  wasm_source_entries "$codename" | sed -n 's/^# one-line: //p' >"$apt/parts/dibkit-src.list"
  if [ ! -s "$apt/parts/dibkit-src.sources" ] && [ ! -s "$apt/parts/dibkit-src.list" ]; then
    echo "dibkit: no apt entry for $codename to take sources from" >&2
    return 1
  fi
  local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/parts"
              -o "Dir::State::Lists=$apt/lists" -o "APT::Sandbox::User=root")
  wasm_log "fetching the sources of ${DIBKIT_WASM_SOURCES[*]} ($codename)"
  apt-get "${opts[@]}" update -q >"$apt/update.log" 2>&1 || { cat "$apt/update.log"; return 1; }
  (cd "$src" && apt-get "${opts[@]}" source -q "${DIBKIT_WASM_SOURCES[@]}") >"$apt/source.log" 2>&1 ||
    { cat "$apt/source.log"; return 1; }
  touch "$src/.fetched"
}

# stb's headers (Debian's libstb-dev) for the WebAssembly build: a folder of
# them alone in the prefix (a link to the system's stb folder) and a stb.pc
# that names it, as the system's stb.pc names the system's folder.
wasm_stb() {
  local prefix="$1" header
  header="$(dpkg -L libstb-dev 2>/dev/null | grep -m1 '/stb_image.h$')"
  if [ -z "$header" ]; then echo "dibkit: libstb-dev's headers are not installed" >&2; return 1; fi
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  ln -sfn "$(dirname "$header")" "$prefix/include/stb"
  printf 'prefix=%s\nName: stb\nDescription: stb headers for WebAssembly\nVersion: 0\nCflags: -I${prefix}/include/stb\n' \
    "$prefix" >"$prefix/lib/pkgconfig/stb.pc"
}

# zlib and libpng as static WebAssembly libraries in $DIBKIT_WASM_DEPS/prefix,
# compiled file by file: zlib without its gz* files (file access through
# unistd, which nothing here uses), libpng in the configuration of
# scripts/wasm-libpng.dfa (what the host uses; scripts/wasm-libpng.patch
# keeps the one check of the chunk handlers it leaves out).
#
# Each file is compiled for speed where every row of a picture passes
# through it (inflate, libpng's row filters, transforms and IDAT code) and
# for size elsewhere (header and chunk code, set-up, deflate, which only the
# PNG writer uses). zlib's CRC goes byte by byte through its one table: the
# word-wise variant's four more tables are 4 KB of data that compress badly,
# and a PNG's CRCs cost little beside its inflate.
DIBKIT_WASM_ZLIB_SPEED=(adler32 crc32 inffast inflate inftrees)
DIBKIT_WASM_PNG_SPEED=(pngrtran pngrutil pngtrans pngwutil)
DIBKIT_WASM_ZLIB_FLAGS=(-DNDEBUG -DZ_TESTW=0)
DIBKIT_WASM_SPEED_FLAGS=(-O2)
DIBKIT_WASM_SIZE_FLAGS=(-Oz)

# The flags of one library file: speed or size, as the lists above say.
wasm_opt_flags() {
  local f="$1" fast; shift
  for fast in "$@"; do
    if [ "$fast" = "$f" ]; then echo "${DIBKIT_WASM_SPEED_FLAGS[*]}"; return; fi
  done
  echo "${DIBKIT_WASM_SIZE_FLAGS[*]}"
}

# libpng's pnglibconf.h for the configuration file DFA, made in the source
# folder SRC the way libpng's scripts/pnglibconf.mak makes it (its awk
# scripts over the option file, emcc's preprocessor for the values taken
# from zlib.h).
wasm_pnglibconf() {
  local src="$1" dfa="$2" zinc="$3"
  (cd "$src" &&
    rm -f pnglibconf.h pnglibconf.c pnglibconf.out pnglibconf.pre pnglibconf.dfn pnglibconf.tmp &&
    awk -f scripts/options.awk out=pnglibconf.pre version=search pngconf.h \
      scripts/pnglibconf.dfa pngusr.dfa "$dfa" >&2 &&
    awk -f scripts/options.awk out=pnglibconf.tmp pnglibconf.pre >&2 &&
    mv pnglibconf.tmp pnglibconf.dfn &&
    echo '#include "pnglibconf.dfn"' >pnglibconf.c &&
    emcc -E -I"$zinc" pnglibconf.c >pnglibconf.out &&
    awk -f scripts/dfn.awk out=pnglibconf.tmp pnglibconf.out >&2 &&
    mv pnglibconf.tmp pnglibconf.h)
}

wasm_build_deps() {
  local src="$DIBKIT_WASM_DEPS/src" prefix="$DIBKIT_WASM_DEPS/prefix"
  local dfa="$DIBKIT_ROOT/scripts/wasm-libpng.dfa" patch="$DIBKIT_ROOT/scripts/wasm-libpng.patch"
  wasm_stb "$prefix" || return 1
  # Built again when the configuration, the patch or the flags change.
  local stamp
  stamp="$({ cat "$dfa" "$patch"; declare -p DIBKIT_WASM_ZLIB_SPEED DIBKIT_WASM_PNG_SPEED \
    DIBKIT_WASM_ZLIB_FLAGS DIBKIT_WASM_SPEED_FLAGS DIBKIT_WASM_SIZE_FLAGS; } | sha256sum | cut -c1-16)"
  if [ -f "$prefix/lib/libpng16.a" ] && [ -f "$prefix/lib/libz.a" ] &&
     [ "$(cat "$prefix/lib/.config" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  local zlib png obj="$DIBKIT_WASM_DEPS/obj" f
  zlib="$(find "$src" -maxdepth 1 -type d -name 'zlib-*' | head -n 1)"
  png="$(find "$src" -maxdepth 1 -type d -name 'libpng1.6-*' | head -n 1)"
  if [ -z "$zlib" ] || [ -z "$png" ]; then echo "dibkit: library sources missing in $src" >&2; return 1; fi
  rm -rf "$obj" "$prefix/lib/libz.a" "$prefix/lib/libpng16.a" "$prefix/lib/.config"
  mkdir -p "$obj/z" "$obj/png" "$prefix/lib" "$prefix/include"
  wasm_log "compiling zlib ($(basename "$zlib")) and libpng ($(basename "$png"))"
  for f in adler32 compress crc32 deflate infback inffast inflate inftrees trees uncompr zutil; do
    # shellcheck disable=SC2046 # the flags are words
    emcc $(wasm_opt_flags "$f" "${DIBKIT_WASM_ZLIB_SPEED[@]}") "${DIBKIT_WASM_ZLIB_FLAGS[@]}" \
      -c "$zlib/$f.c" -o "$obj/z/$f.o" || return 1
  done
  emar rcs "$prefix/lib/libz.a" "$obj"/z/*.o || return 1
  cp "$zlib/zlib.h" "$zlib/zconf.h" "$prefix/include/"
  # libpng from a copy of its sources, patched and configured there.
  cp -a "$png" "$obj/png-src" || return 1
  patch -s -d "$obj/png-src" -p1 <"$patch" || return 1
  wasm_pnglibconf "$obj/png-src" "$dfa" "$zlib" 2>"$obj/pnglibconf.log" ||
    { cat "$obj/pnglibconf.log"; return 1; }
  cp "$obj/png-src/pnglibconf.h" "$obj/png-src/png.h" "$obj/png-src/pngconf.h" "$prefix/include/"
  for f in png pngerror pngget pngmem pngread pngrio pngrtran pngrutil pngset pngtrans \
           pngwio pngwrite pngwtran pngwutil; do
    # shellcheck disable=SC2046
    emcc $(wasm_opt_flags "$f" "${DIBKIT_WASM_PNG_SPEED[@]}") -DNDEBUG -I"$prefix/include" \
      -c "$obj/png-src/$f.c" -o "$obj/png/$f.o" || return 1
  done
  emar rcs "$prefix/lib/libpng16.a" "$obj"/png/*.o || return 1
  echo "$stamp" >"$prefix/lib/.config"
}

# Configures and builds the WebAssembly tree; copies the module into
# web/dist/. Tests are built too when the first argument is ON.
wasm_build() {
  local tests="${1:-OFF}" started=$SECONDS
  wasm_env
  wasm_fetch_sources || return 1
  wasm_build_deps || return 1
  wasm_log "configure and build in ${DIBKIT_WASM_BUILD#"$DIBKIT_ROOT"/}"
  # The toolchain file's flags reach a build folder's cache only when it is
  # made: a folder configured before the file changed is configured afresh.
  local fresh=()
  if [ -f "$DIBKIT_WASM_BUILD/CMakeCache.txt" ] &&
     [ "$DIBKIT_ROOT/cmake/Wasm.cmake" -nt "$DIBKIT_WASM_BUILD/CMakeCache.txt" ]; then
    fresh=(--fresh)
  fi
  cmake "${fresh[@]}" -S "$DIBKIT_ROOT" -B "$DIBKIT_WASM_BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$DIBKIT_ROOT/cmake/Wasm.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DDIBKIT_WASM_PREFIX="$DIBKIT_WASM_DEPS/prefix" -DDIBKIT_WERROR=ON \
    -DDIBKIT_BUILD_TESTS="$tests" >"$DIBKIT_BUILD_ROOT/wasm-configure.log" 2>&1 ||
    { cat "$DIBKIT_BUILD_ROOT/wasm-configure.log"; return 1; }
  dibkit_build "$DIBKIT_WASM_BUILD" || return 1
  mkdir -p "$DIBKIT_ROOT/web/dist"
  cp "$DIBKIT_WASM_BUILD/web/dibkit-core.js" "$DIBKIT_WASM_BUILD/web/dibkit-core.wasm" \
    "$DIBKIT_ROOT/web/dist/"
  wasm_log "built in $((SECONDS - started)) s: web/dist/dibkit-core.wasm" \
    "$(stat -c %s "$DIBKIT_ROOT/web/dist/dibkit-core.wasm") bytes"
}

# The tests' tools from npm into $DIBKIT_BUILD_ROOT/wasm-browser, once: the
# browser driver (the driver only, for the system's browser: puppeteer-core
# downloads none) and TypeScript's compiler for the declarations.
wasm_tools() {
  local tools="$DIBKIT_BUILD_ROOT/wasm-browser"
  mkdir -p "$tools"
  [ -f "$tools/package.json" ] || echo '{"name":"dibkit-test-tools","private":true}' >"$tools/package.json"
  [ -d "$tools/node_modules/puppeteer-core" ] && [ -x "$tools/node_modules/.bin/tsc" ] && return 0
  (cd "$tools" && npm install --no-audit --no-fund "puppeteer-core@$DIBKIT_PUPPETEER_VERSION" \
    "typescript@$DIBKIT_TYPESCRIPT_VERSION") >"$tools/install.log" 2>&1 ||
    { tail -n 20 "$tools/install.log"; return 1; }
}

# The ctest pattern of the tests that do not run under Node.
wasm_skip_regex() {
  grep -v '^#' "$DIBKIT_ROOT/tests/wasm/skips.txt" | cut -f1 | paste -sd'|'
}

# wasm_test [NOTE]: the test programs under Node, the npm tarball installed
# offline into a folder of its own and its node tests run there, and the
# browser test. NOTE, when given, is a function called as scripts/test.sh's
# note (stage, passed, failed, words) for each part; without it each part
# prints its own result. Returns non-zero when a part failed.
wasm_test() {
  local note="${1:-wasm_print}" rc=0 started log
  wasm_env
  local skips; skips="$(wasm_skip_regex)"
  # 1. The test programs under Node.
  started=$SECONDS
  log="$DIBKIT_WASM_BUILD/ctest-output.log"
  wasm_log "test programs under Node (skipped there, with the reason:)"
  grep -v '^#' "$DIBKIT_ROOT/tests/wasm/skips.txt" | sed 's/\t/: /; s/^/     /'
  (cd "$DIBKIT_WASM_BUILD" && ctest --output-on-failure -j "$DIBKIT_JOBS" -E "$skips") >"$log" 2>&1
  local ctest_rc=$? line total failed
  line="$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)"
  if [ -n "$line" ]; then
    failed="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")"
    total="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")"
    if [ "$ctest_rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
    [ "$failed" -eq 0 ] || { grep -E 'Failed|\*\*\*' "$log" | head -n 40; rc=1; }
    "$note" wasm "$((total - failed))" "$failed" "ctest under Node, $((SECONDS - started)) s"
  else
    tail -n 40 "$log"
    "$note" wasm 0 1 "ctest under Node did not finish (status $ctest_rc)"
    rc=1
  fi

  local tools="$DIBKIT_BUILD_ROOT/wasm-browser" have_tools=1
  wasm_tools || { have_tools=0; wasm_log "the tests' npm tools could not be installed"; }

  # 2. The package: packed, installed offline elsewhere, tested there, and
  # its declarations compiled with a TypeScript program that uses them.
  started=$SECONDS
  local work tarball
  work="$(mktemp -d "${TMPDIR:-/tmp}/dibkit-npm.XXXXXX")"
  log="$DIBKIT_BUILD_ROOT/wasm-npm.log"
  if ! (cd "$DIBKIT_ROOT/web" && npm pack --silent --pack-destination "$work") >"$log" 2>&1; then
    cat "$log"
    "$note" wasm 0 1 "npm pack failed"
    rm -rf "$work"
    return 1
  fi
  tarball="$(ls "$work"/*.tgz | head -n 1)"
  mkdir -p "$work/app"
  echo '{"name":"dibkit-consumer","private":true,"type":"module"}' >"$work/app/package.json"
  if (cd "$work/app" && npm install --offline --no-audit --no-fund "$tarball") >>"$log" 2>&1 &&
     (cd "$work/app" && node -e "import('dibkit').then((d) => { if (!(d.DEFAULT_MAX_PIXELS > 0)) process.exit(1); })") >>"$log" 2>&1 &&
     (cd "$work/app/node_modules/dibkit" && DIBKIT_SAMPLES="$DIBKIT_ROOT/samples" \
        DIBKIT_NATIVE="${DIBKIT_NATIVE:-$DIBKIT_MAIN_BUILD/bin/dibkit}" node --test test/*.test.js) >>"$log" 2>&1; then
    "$note" wasm "$(grep -E '^# pass ' "$log" | awk '{print $3}' | tail -n 1)" 0 \
      "npm tarball $(stat -c %s "$tarball") bytes, installed offline, node --test there, $((SECONDS - started)) s"
  else
    tail -n 60 "$log"
    "$note" wasm "$(grep -E '^# pass ' "$log" | awk '{print $3}' | tail -n 1 | grep . || echo 0)" \
      "$(grep -E '^# fail ' "$log" | awk '{print $3}' | tail -n 1 | grep -v '^0$' || echo 1)" \
      "npm package tests failed (log: ${log#"$DIBKIT_ROOT"/})"
    rc=1
  fi
  if [ "$have_tools" -eq 1 ]; then
    cp "$DIBKIT_ROOT/web/types/consumer.ts" "$DIBKIT_ROOT/web/types/tsconfig.json" "$work/app/"
    if (cd "$work/app" && "$tools/node_modules/.bin/tsc" -p .) >"$log.tsc" 2>&1; then
      "$note" wasm 1 0 "the declarations type-check (tsc --strict) in the installed package"
    else
      cat "$log.tsc"
      "$note" wasm 0 1 "tsc --strict refused the declarations"
      rc=1
    fi
  else
    "$note" wasm 0 0 "declarations not type-checked: TypeScript not installable from npm"
  fi
  rm -rf "$work"

  # 3. The favicon page in headless Chromium, where it can be installed.
  started=$SECONDS
  local browser artefacts="$DIBKIT_BUILD_ROOT/wasm-artefacts"
  if ! wasm_install_browser; then
    wasm_log "browser test skipped: Chromium is not installed and cannot be installed here"
    "$note" wasm 0 0 "browser test skipped: no Chromium (apt-get install chromium)"
    return "$rc"
  fi
  browser="$(wasm_browser)"
  if [ "$have_tools" -eq 0 ]; then
    wasm_log "browser test skipped: puppeteer-core could not be installed from npm"
    "$note" wasm 0 0 "browser test skipped: puppeteer-core not installable"
    return "$rc"
  fi
  log="$DIBKIT_BUILD_ROOT/wasm-browser.log"
  node "$DIBKIT_ROOT/web/browser/favicon.test.mjs" --browser "$browser" --puppeteer "$tools" \
    --native "${DIBKIT_NATIVE:-$DIBKIT_MAIN_BUILD/bin/dibkit}" --samples "$DIBKIT_ROOT/samples" \
    --out "$artefacts" >"$log" 2>&1
  local brc=$?
  cat "$log"
  line="$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)"
  if [ -n "$line" ]; then
    "$note" wasm "${line%% *}" "$(awk '{print $3}' <<<"$line")" \
      "browser test ($(basename "$browser")), screenshot in ${artefacts#"$DIBKIT_ROOT"/}/, $((SECONDS - started)) s"
  else
    "$note" wasm 0 1 "browser test did not finish (status $brc)"
  fi
  [ "$brc" -eq 0 ] || rc=1
  return "$rc"
}

wasm_print() { printf '== wasm: %s passed, %s failed  %s\n' "$2" "$3" "$4"; }

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  mkdir -p "$DIBKIT_BUILD_ROOT"
  wasm_install_packages || exit 1
  case "${1:-build}" in
    build) wasm_build OFF ;;
    test) wasm_build ON && wasm_test ;;
    *) echo "usage: scripts/wasm.sh [build|test]" >&2; exit 2 ;;
  esac
fi
