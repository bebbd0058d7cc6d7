#!/usr/bin/env bash
# Runs a built lumenfold: scripts/launch.sh [build folder, default build/default]. Whether a relay is
# configured, and where, is the application's own answer (`lumenfold --print-relay`, which reads the
# environment and the environment files as a start does). Without one it first starts the bundled relay
# stand-in on 127.0.0.1:$RELAY_PORT (8787 unless set; 0 picks a free port) and starts the application
# only once the stand-in answers; without a display it starts Xvfb. A build from before --print-relay
# cannot answer: the script says to rebuild it and starts nothing.
set -euo pipefail
invoked="$0${1:+ $(printf '%q' "$1")}"
cd "$(dirname "$0")/.."
build="${1:-build/default}"
app="$build/src/lumenfold"
stand_in="$build/tests/support/relay/lumenfold-fake-relay"

# What builds the folder: the presets for the default one, else a folder of its own.
build_command() {
  if [ "$build" = build/default ]; then
    echo "scripts/run.sh (or: cmake --preset default -DLUMENFOLD_TESTS=ON && cmake --build --preset default --target lumenfold lumenfold-audio lumenfold-fake-relay)"
  else
    local b
    b="$(printf '%q' "$build")"
    echo "cmake -S . -B $b -DLUMENFOLD_TESTS=ON && cmake --build $b --target lumenfold lumenfold-audio lumenfold-fake-relay"
  fi
}
missing_build() {
  echo "[run] $1 is not built (no $2). Build it first: $(build_command)" >&2
  exit 1
}
[ -x "$app" ] || missing_build "lumenfold" "$app"

pids=()
tmp="$(mktemp -d)"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# The answer opens with this line, then KEY<tab>value<tab>where for each of the relay's keys the
# application finds configured. A build from before --print-relay ignores its arguments and starts: asked
# without a display it cannot open a window, and with a data folder of its own it leaves the user's
# sessions and journal alone, so it ends at once without the line.
answer_mark="lumenfold relay report"
status=0
mkdir "$tmp/query-data"
env -u DISPLAY -u WAYLAND_DISPLAY LUMENFOLD_DATA_DIR="$tmp/query-data" "$app" --print-relay >"$tmp/configured" 2>"$tmp/query.err" || status=$?
if [ "$(head -n 1 "$tmp/configured")" != "$answer_mark" ]; then
  echo "[run] $app does not answer --print-relay: it is older than this script. Rebuild it: $(build_command)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$tmp/query.err" >&2
  echo "[run] $app --print-relay failed (status $status): the application cannot say which relay it would use" >&2
  exit 1
fi
configured() { grep -q "^$1"$'\t' "$tmp/configured"; }

if configured PROXY_BASE; then
  IFS=$'\t' read -r _ base where < <(grep "^PROXY_BASE"$'\t' "$tmp/configured")
  echo "[run] lumenfold uses the relay $base (PROXY_BASE from $where)"
else
  [ -x "$stand_in" ] || missing_build "the relay stand-in" "$stand_in"
  port="${RELAY_PORT:-8787}"
  export PROXY_TOKEN="${PROXY_TOKEN:-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')}"
  "$stand_in" --port "$port" --token "$PROXY_TOKEN" --script fixtures/mock_interview.transcript.json >"$tmp/relay.out" &
  relay=$!
  pids+=("$relay")
  # The stand-in prints its address once it listens, or ends when it cannot.
  until grep -q '^listening on ' "$tmp/relay.out" 2>/dev/null; do
    if ! kill -0 "$relay" 2>/dev/null; then
      echo "[run] the relay stand-in could not listen on 127.0.0.1:$port (see its message above);" \
        "another program may hold the port. Pick another one: RELAY_PORT=8788 $invoked (RELAY_PORT=0 picks a free port)" >&2
      exit 1
    fi
    sleep 0.05
  done
  port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/relay.out")"
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "[run] the relay stand-in does not answer on 127.0.0.1:$port" >&2
    exit 1
  fi
  # The process environment beats every file: only what no file configures is pointed at the stand-in.
  export PROXY_BASE="http://127.0.0.1:$port"
  configured LLM_BASE_URL || export LLM_BASE_URL="http://127.0.0.1:$port/api/v1"
  configured TARVIK_BASE || export TARVIK_BASE="http://127.0.0.1:$port"
  echo "[run] no relay is configured: lumenfold uses the relay stand-in on 127.0.0.1:$port, which plays the mock interview"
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

"$app"
