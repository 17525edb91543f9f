# Sourced by scripts/test, scripts/bench and scripts/demo: where each architecture's tree lives,
# how it is configured and built, and the Wine server a run keeps warm.
#
# The x86 tree is build/ (as it always was), the x64 tree build/x64. Both run their programs
# in the tests' own prefix build/test-wineprefix; build/wineprefix, which scripts/setup
# prepares, is left to the user.

dnsgate_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dnsgate_build_dir=${DNSGATE_BUILD_DIR:-$dnsgate_root/build}
export DNSGATE_BUILD_DIR=$dnsgate_build_dir
dnsgate_test_prefix=$dnsgate_build_dir/test-wineprefix
# How many compilers and test programs run at once: every CPU unless DNSGATE_JOBS says
# otherwise (a machine shared with other builds).
dnsgate_jobs=${DNSGATE_JOBS:-$(nproc)}

# dnsgate_tree ARCH: the build tree of x86 or x64.
dnsgate_tree() {
  case $1 in
    x86) echo "$dnsgate_build_dir" ;;
    x64) echo "$dnsgate_build_dir/x64" ;;
    *) echo "unknown architecture '$1' (x86 or x64)" >&2; return 1 ;;
  esac
}

# dnsgate_suffix ARCH: what the 64-bit DLL's and programs' names add (dnsgate64.dll).
dnsgate_suffix() {
  case $1 in
    x86) echo "" ;;
    x64) echo 64 ;;
    *) echo "unknown architecture '$1' (x86 or x64)" >&2; return 1 ;;
  esac
}

# dnsgate_check_arch ARCH: fails with a message unless ARCH is x86 or x64.
dnsgate_check_arch() {
  dnsgate_tree "$1" >/dev/null
}

# dnsgate_configure ARCH [CMAKE ARGS...]
dnsgate_configure() {
  local arch=$1 toolchain
  shift
  case $arch in
    x86) toolchain=toolchain-i686-mingw.cmake ;;
    x64) toolchain=toolchain-x86_64-mingw.cmake ;;
  esac
  cmake -S "$dnsgate_root" -B "$(dnsgate_tree "$arch")" \
    -DCMAKE_TOOLCHAIN_FILE="$dnsgate_root/cmake/$toolchain" \
    -DDNSGATE_WINEPREFIX="$dnsgate_test_prefix" "$@" >/dev/null
}

# dnsgate_build ARCH [TARGET...]: everything, or the targets named.
dnsgate_build() {
  local arch=$1
  shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$(dnsgate_tree "$arch")" --parallel "$dnsgate_jobs" "${targets[@]}"
}

# dnsgate_wine_start: one Wine server for the whole run, in the tests' prefix, which spares
# every program its start-up. It must not hold the caller's output open, or a caller reading
# it through a pipe never sees the end. Wine's own service processes start with the first
# program and outlive it; start them here, detached from CTest's pipes, or CTest waits on
# them after each test has ended.
dnsgate_wine_start() {
  export WINEPREFIX=$dnsgate_test_prefix WINEDEBUG=-all
  "$dnsgate_root/scripts/lib/wine-prefix" "$WINEPREFIX"
  wineserver -p 30 </dev/null >/dev/null 2>&1 || true
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

dnsgate_wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
}

# dnsgate_wine_path PATH: the path as Wine's Z: drive shows it.
dnsgate_wine_path() {
  echo "Z:$(echo "$1" | tr / '\\')"
}
