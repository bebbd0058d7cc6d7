#!/usr/bin/env bash
# scripts/launch.sh in a tree of its own (so no environment file of the checkout counts), with the real
# relay stand-in and a stand-in application that records whether the relay answered when it started.
#   launch_test.sh <source dir> <relay binary>
set -euo pipefail
src="$1"
relay_bin="$2"
tmp="$(mktemp -d)"
holder=""
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$tmp"' EXIT

mkdir -p "$tmp/tree/scripts" "$tmp/tree/fixtures" "$tmp/tree/build/src" "$tmp/tree/build/tests/support/relay"
cp "$src/scripts/launch.sh" "$tmp/tree/scripts/"
cp "$src/fixtures/mock_interview.transcript.json" "$tmp/tree/fixtures/"
ln -s "$relay_bin" "$tmp/tree/build/tests/support/relay/lumenfold-fake-relay"
cat >"$tmp/tree/build/src/lumenfold" <<'APP'
#!/usr/bin/env bash
port="${PROXY_BASE##*:}"
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "answered $PROXY_BASE" >"$APP_MARK"; else echo "silent $PROXY_BASE" >"$APP_MARK"; fi
APP
chmod +x "$tmp/tree/build/src/lumenfold"

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
launch() { env -u PROXY_BASE -u LLM_BASE_URL -u TARVIK_BASE DISPLAY=:none APP_MARK="$tmp/app" RELAY_PORT="$1" \
  "$tmp/tree/scripts/launch.sh" "$tmp/tree/build" >"$tmp/out" 2>"$tmp/err"; }

# A port another program holds: the script names it and how to pick another, and the application never starts.
"$relay_bin" --port 0 --quiet >"$tmp/holder.out" 2>/dev/null &
holder=$!
for _ in $(seq 400); do grep -q '^listening on ' "$tmp/holder.out" && break; sleep 0.05; done
taken="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/holder.out")"
[ -n "$taken" ] || { echo "FAIL: the port holder did not start" >&2; exit 1; }
status=0
launch "$taken" || status=$?
[ "$status" -ne 0 ] || fail "a taken port ends the script with an error (status $status)"
grep -q "127.0.0.1:$taken" "$tmp/err" && grep -q "RELAY_PORT=" "$tmp/err" || fail "the message names the port and RELAY_PORT: $(cat "$tmp/err")"
[ ! -e "$tmp/app" ] || fail "the application started without its relay: $(cat "$tmp/app")"

# A free port: the application starts once the stand-in answers, pointed at it.
rm -f "$tmp/app"
status=0
launch 0 || status=$?
[ "$status" -eq 0 ] || fail "a free port runs the application (status $status): $(cat "$tmp/err")"
grep -q "^answered http://127.0.0.1:[0-9]*$" "$tmp/app" 2>/dev/null || fail "the relay answered when the application started: $(cat "$tmp/app" 2>/dev/null)"

[ "$failed" -eq 0 ] && echo PASS
exit "$failed"
