#!/usr/bin/env bash
# Builds and runs lumenfold. Without a configured relay it starts the bundled local relay stand-in,
# which plays the mock-interview transcript, so a fresh checkout runs end to end without any account.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default -DLUMENFOLD_TESTS=ON
cmake --build --preset default --target lumenfold lumenfold-audio lumenfold-fake-relay

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

env_has() { [ -n "${!1:-}" ] || grep -qs "^[[:space:]]*\(export[[:space:]]\+\)\?$1=" .env resources/*.env 2>/dev/null; }

if ! env_has PROXY_BASE; then
  export PROXY_TOKEN="${PROXY_TOKEN:-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')}"
  relay=build/default/tests/support/relay/lumenfold-fake-relay
  "$relay" --port 8787 --token "$PROXY_TOKEN" --script fixtures/mock_interview.transcript.json &
  pids+=($!)
fi

if [ -z "${DISPLAY:-}" ]; then
  Xvfb :99 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=:99
  sleep 1
  echo "[run] no display: lumenfold runs under Xvfb on :99"
fi

build/default/src/lumenfold
