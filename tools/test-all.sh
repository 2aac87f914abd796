#!/bin/bash
# Installs what the build needs (Debian 12), builds the Windows and the native trees and runs
# every test: Windows programs under Wine, native ones under ASan/UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
if [ "${OLK_SKIP_INSTALL:-0}" != 1 ]; then
  $SUDO apt-get update
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y $(cat tools/packages.txt)
fi

jobs=$(nproc)
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release
# The run command builds VORLIK alone; its copy step goes first here, so that in a fresh tree a
# file it copies from another target that is not yet built stops the run, whatever the job order.
cmake --build build/win -j "$jobs" --target VORLIK_libraries
cmake --build build/win -j "$jobs"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLK_SANITIZE=ON
cmake --build build/native -j "$jobs"

# A private X server for tests that open windows, and one wineserver for the whole run;
# both detached from our pipes so that nothing waits on them.
xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=:97
  Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
fi
export WINEPREFIX="$root/build/win/wineprefix" WINEDEBUG=-all
cleanup() {
  WINEPREFIX="$root/build/win/wineprefix" wineserver -k </dev/null >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
build/win/wine-run cmd /c exit </dev/null >/dev/null 2>&1 || true

status=0
ctest --test-dir build/native --output-on-failure -j "$jobs" || status=1
ctest --test-dir build/win --output-on-failure -j "$jobs" --timeout 900 || status=1
exit $status
