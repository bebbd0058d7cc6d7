#!/usr/bin/env bash
# Runs a built lumenfold: scripts/launch.sh [build folder, default build/default]. Without a configured
# relay it first starts the bundled relay stand-in on 127.0.0.1:$RELAY_PORT (8787 unless set; 0 picks a
# free port) and starts the application only once the stand-in answers; without a display it starts Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"

pids=()
tmp="$(mktemp -d)"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

env_has() { [ -n "${!1:-}" ] || grep -qs "^[[:space:]]*\(export[[:space:]]\+\)\?$1=" .env .env.local resources/*.env 2>/dev/null; }

if ! env_has PROXY_BASE; then
  port="${RELAY_PORT:-8787}"
  export PROXY_TOKEN="${PROXY_TOKEN:-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')}"
  "$build/tests/support/relay/lumenfold-fake-relay" --port "$port" --token "$PROXY_TOKEN" \
    --script fixtures/mock_interview.transcript.json >"$tmp/relay.out" &
  relay=$!
  pids+=("$relay")
  # The stand-in prints its address once it listens, or ends when it cannot.
  until grep -q '^listening on ' "$tmp/relay.out" 2>/dev/null; do
    if ! kill -0 "$relay" 2>/dev/null; then
      echo "[run] the relay stand-in could not listen on 127.0.0.1:$port (see its message above);" \
        "another program may hold the port. Pick another one: RELAY_PORT=8788 $0 (RELAY_PORT=0 picks a free port)" >&2
      exit 1
    fi
    sleep 0.05
  done
  port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/relay.out")"
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "[run] the relay stand-in does not answer on 127.0.0.1:$port" >&2
    exit 1
  fi
  export PROXY_BASE="http://127.0.0.1:$port"
  env_has LLM_BASE_URL || export LLM_BASE_URL="http://127.0.0.1:$port/api/v1"
  env_has TARVIK_BASE || export TARVIK_BASE="http://127.0.0.1:$port"
  echo "[run] relay stand-in on 127.0.0.1:$port"
fi

if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 99 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
    echo "[run] no display: lumenfold runs under Xvfb on :$n"
    break
  done
fi

"$build/src/lumenfold"
