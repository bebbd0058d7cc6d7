#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test: C++ (unit, integration, end to end under
# Xvfb) and the pages (Vitest, then a real-browser check in Chromium).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake --preset test
cmake --build --preset test

# End-to-end tests need an X display; start a private one when there is none.
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    # -noreset: a server that starts over whenever its last client leaves refuses connections meanwhile.
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi

ctest --preset test -j "$(nproc)"

(cd pages && npm test --silent)
if grep -q '"test:browser"' pages/package.json; then
  (cd pages && npm run --silent test:browser)
fi
