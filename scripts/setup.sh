# Shared set-up for scripts/sample.sh and scripts/test.sh; source it, don't run it.
#
# It makes sure the Debian packages the build needs are installed (installing
# the missing ones when run as root, otherwise printing the apt-get line and
# stopping), and offers helpers to configure and build one build folder.

DIBKIT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIBKIT_BUILD_ROOT="${DIBKIT_BUILD_ROOT:-$DIBKIT_ROOT/build}"
DIBKIT_JOBS="${DIBKIT_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Everything the build, the tests, the fuzzers, the managed binding and the
# benchmarks need. mono-mcs brings the C# compiler with mscorlib, System and
# System.Core; mono-runtime runs the assemblies. The gdk-pixbuf loader builds
# against libgdk-pixbuf-2.0-dev and is tested through GdkPixbuf's Python
# binding (python3-gi, gir1.2-gdkpixbuf-2.0) and gdk-pixbuf-thumbnailer
# (libgdk-pixbuf2.0-bin); the Python package is installed into a virtual
# environment (python3-venv, python3-setuptools) and tested with pytest,
# Pillow and numpy, all of Debian's python3.
DIBKIT_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libpng-dev libgtest-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  clang libclang-rt-14-dev cppcheck valgrind
  mono-mcs mono-runtime
  libfreeimage-dev libstb-dev python3-pil
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin gir1.2-gdkpixbuf-2.0 python3-gi
  python3-venv python3-setuptools python3-pytest python3-numpy
)

dibkit_log() { printf '== %s\n' "$*"; }

# Installs what is missing; returns non-zero when it cannot.
dibkit_install_packages() { dibkit_install_these "${DIBKIT_PACKAGES[@]}"; }

# dibkit_install_these PACKAGE...: the same for the packages named (a stage
# that needs more than the default set installs its own when it runs).
dibkit_install_these() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    dibkit_log "packages: all $# present"
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "dibkit: these Debian packages are missing; install them and run this again:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  dibkit_log "packages: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q || return 1
  apt-get install -y -q "${missing[@]}" </dev/null || return 1
}

# dibkit_configure DIR [cmake arguments...]: configures DIR with Ninja.
# A corpus elsewhere than ../shared/corpus is named by DIBKIT_CORPUS_DIR.
dibkit_configure() {
  local dir="$1"; shift
  local corpus=()
  if [ -n "${DIBKIT_CORPUS_DIR:-}" ]; then corpus=(-DDIBKIT_CORPUS_DIR="$DIBKIT_CORPUS_DIR"); fi
  cmake -S "$DIBKIT_ROOT" -B "$dir" -G Ninja "${corpus[@]}" "$@"
}

# dibkit_build DIR [targets...]
dibkit_build() {
  local dir="$1"; shift
  ninja -C "$dir" -j "$DIBKIT_JOBS" "$@"
}

# The plain build that the sample command and the first test stage share.
DIBKIT_MAIN_BUILD="$DIBKIT_BUILD_ROOT/main"

# The managed binding is built by default wherever Mono's compiler is found.
# Release with warnings as errors: the optimiser's extra analysis finds
# warnings that the other build types do not, and CI must meet them first.
dibkit_configure_main() {
  dibkit_configure "$DIBKIT_MAIN_BUILD" -DCMAKE_BUILD_TYPE=Release -DDIBKIT_WERROR=ON \
    -DDIBKIT_BUILD_TESTS=ON
}
