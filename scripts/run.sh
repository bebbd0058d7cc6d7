#!/usr/bin/env bash
# Builds and runs lumenfold. Without a configured relay it starts the bundled local relay stand-in,
# which plays the mock-interview transcript, so a fresh checkout runs end to end without any account
# (RELAY_PORT picks its port; see scripts/launch.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default -DLUMENFOLD_TESTS=ON
cmake --build --preset default --target lumenfold lumenfold-audio lumenfold-fake-relay

exec scripts/launch.sh build/default
