#!/bin/bash
# Installs what is needed (Debian 12), builds VORLIK.exe and starts it under Wine, on an Xvfb
# screen only when no display is set, with sound through the machine's default ALSA device.
# With no receiver attached, answer the start-up question with "Run in demo mode" to run on the
# simulated receiver.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
if [ "${OLK_SKIP_INSTALL:-0}" != 1 ]; then
  $SUDO apt-get update
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y $(cat tools/packages.txt)
fi

cmake -S . -B build/run -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DOLK_MODULES="api;dsp;wave;driver;toolkit;app"
cmake --build build/run --target VORLIK -j "${OLK_JOBS:-$(nproc)}"

xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=:${OLK_XVFB_DISPLAY:-77}
  Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
  echo "No display set: VORLIK runs on the virtual screen $DISPLAY."
fi
export WINEPREFIX="$root/build/run/wineprefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
cleanup() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
"$WINE" wineboot </dev/null >/dev/null 2>&1 || true
# Sound through ALSA's default device.
"$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Audio /d alsa /f </dev/null >/dev/null 2>&1 || true

echo 'At "No receiver has been found", choose "Run in demo mode" to run on the simulated receiver.'
"$WINE" build/run/vorlik/VORLIK.exe
