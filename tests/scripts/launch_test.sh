#!/usr/bin/env bash
# scripts/launch.sh in a tree of its own, with a HOME, data folder and environment of its own, the real
# relay stand-in, the real application's answer to --print-relay and, for the run itself, a stand-in
# application that records what it was started with.
#   launch_test.sh <source dir> <relay binary> <lumenfold binary>
set -euo pipefail
src="$1"
relay_bin="$2"
app_bin="$3"
tmp="$(mktemp -d)"
holder=""
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$tmp"' EXIT

tree="$tmp/tree"
build="$tree/build"
mkdir -p "$tree/scripts" "$tree/fixtures" "$build/src" "$build/tests/support/relay"
cp "$src/scripts/launch.sh" "$tree/scripts/"
cp "$src/fixtures/mock_interview.transcript.json" "$tree/fixtures/"
ln -s "$relay_bin" "$build/tests/support/relay/lumenfold-fake-relay"
# The real program under its own name in the tree, so that the files beside it are this tree's: a hard
# link (a symbolic one would resolve to the build folder), else a copy.
ln "$app_bin" "$build/src/lumenfold-real" 2>/dev/null || cp "$app_bin" "$build/src/lumenfold-real"
cat >"$build/src/lumenfold" <<'APP'
#!/usr/bin/env bash
[ "${1:-}" = --print-relay ] && exec "$(dirname "$0")/lumenfold-real" "$@"
heard=silent
[ -n "${PROXY_BASE:-}" ] && (exec 3<>"/dev/tcp/127.0.0.1/${PROXY_BASE##*:}") 2>/dev/null && heard=answered
echo "PROXY_BASE=${PROXY_BASE-unset} LLM_BASE_URL=${LLM_BASE_URL-unset} TARVIK_BASE=${TARVIK_BASE-unset} $heard" >"$APP_MARK"
APP
chmod +x "$build/src/lumenfold"

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
# A HOME, data folder and record of their own for each run.
fresh() {
  rm -rf "$tmp/home" "$tmp/data" "$tmp/xdg" "$tmp/app"
  mkdir -p "$tmp/home" "$tmp/data"
}
# launch <build folder> <RELAY_PORT> [NAME=value ...]: the script with nothing configured but what is given.
launch() {
  local folder="$1" port="$2"
  shift 2
  status=0
  env -u PROXY_BASE -u LLM_BASE_URL -u TARVIK_BASE -u PROXY_TOKEN -u LUMENFOLD_ENV -u XDG_DATA_HOME HOME="$tmp/home" \
    LUMENFOLD_DATA_DIR="$tmp/data" DISPLAY=:none APP_MARK="$tmp/app" RELAY_PORT="$port" "$@" \
    "$tree/scripts/launch.sh" "$folder" >"$tmp/out" 2>"$tmp/err" || status=$?
}
said() { cat "$tmp/out" "$tmp/err"; }

# A relay configured in the checkout's own .env.local is the application's answer for every run here.
if [ -n "$(env -u PROXY_BASE -u LUMENFOLD_ENV -u XDG_DATA_HOME HOME="$tmp" "$build/src/lumenfold-real" --print-relay | grep '^PROXY_BASE')" ]; then
  echo "SKIP: the checkout configures PROXY_BASE (in $src/.env.local), so no run here is without a relay"
  exit 77
fi

# A port another program holds.
"$relay_bin" --port 0 --quiet >"$tmp/holder.out" 2>/dev/null &
holder=$!
for _ in $(seq 400); do grep -q '^listening on ' "$tmp/holder.out" && break; sleep 0.05; done
taken="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/holder.out")"
[ -n "$taken" ] || { echo "FAIL: the port holder did not start" >&2; exit 1; }

# A relay configured in each place the application reads: the application is started without the
# stand-in (the taken port would stop one) and with nothing in its environment that the file does not
# say, and the script names the relay and where it comes from.
relay="http://relay.example:9443"
declare -A files=(
  [lumenfold_env]="$tmp/custom.env"
  [data_folder]="$tmp/home/.local/share/Lumenfold/.env.local"
  [xdg_data]="$tmp/xdg/Lumenfold/.env.local"
  [home]="$tmp/home/.lumenfold.env"
  [release]="$build/src/release.env"
  [beta]="$build/src/beta.env"
  [resources_above]="$build/src/../Resources/release.env"
  [resources_beside]="$build/src/resources/beta.env"
)
for place in environment "${!files[@]}"; do
  file="${files[$place]:-}"
  vars=()
  case "$place" in
    environment) vars=(PROXY_BASE="$relay") ;;
    lumenfold_env) vars=(LUMENFOLD_ENV="$file") ;;
    xdg_data) vars=(XDG_DATA_HOME="$tmp/xdg") ;;
  esac
  fresh
  if [ -n "$file" ]; then
    mkdir -p "$(dirname "$file")"
    echo "export PROXY_BASE=\"$relay\"" >"$file"
  fi
  launch "$build" "$taken" "${vars[@]}"
  [ -z "$file" ] || rm -f "$file"
  expected="PROXY_BASE=unset LLM_BASE_URL=unset TARVIK_BASE=unset silent"
  where="$file"
  if [ "$place" = environment ]; then
    expected="PROXY_BASE=$relay LLM_BASE_URL=unset TARVIK_BASE=unset silent"
    where="the environment"
  fi
  [ "$status" -eq 0 ] || fail "$place: the application runs (status $status): $(said)"
  [ "$(cat "$tmp/app" 2>/dev/null)" = "$expected" ] || fail "$place: the application is started as configured, not with the stand-in: $(cat "$tmp/app" 2>/dev/null)"
  grep -qF "$relay (PROXY_BASE from $where)" "$tmp/out" || fail "$place: the script names the relay and where it is configured: $(said)"
  ! grep -q 'stand-in' "$tmp/out" "$tmp/err" || fail "$place: no stand-in: $(said)"
done

# Only the relay itself configured elsewhere: the stand-in starts, and the model list service the user
# configured in a file stays theirs.
fresh
mkdir -p "$tmp/elsewhere"
echo "LLM_BASE_URL=http://models.example/api/v1" >"$tmp/elsewhere/models.env"
launch "$build" 0 LUMENFOLD_ENV="$tmp/elsewhere/models.env"
[ "$status" -eq 0 ] || fail "a stand-in for the relay alone runs the application (status $status): $(said)"
grep -q "^PROXY_BASE=http://127.0.0.1:[0-9]* LLM_BASE_URL=unset TARVIK_BASE=http://127.0.0.1:[0-9]* answered$" "$tmp/app" 2>/dev/null \
  || fail "the configured LLM_BASE_URL is not replaced by the stand-in: $(cat "$tmp/app" 2>/dev/null)"

# A taken port: the script names it and how to pick another for this very build folder, and the
# application never starts.
fresh
launch "$build" "$taken"
[ "$status" -ne 0 ] || fail "a taken port ends the script with an error (status $status)"
grep -q "127.0.0.1:$taken" "$tmp/err" && grep -qF "RELAY_PORT=8788 $tree/scripts/launch.sh $build " "$tmp/err" \
  || fail "the message names the port and the command with this build folder: $(cat "$tmp/err")"
[ ! -e "$tmp/app" ] || fail "the application started without its relay: $(cat "$tmp/app")"

# A free port: the application starts once the stand-in answers, pointed at it, and the script says so.
fresh
launch "$build" 0
[ "$status" -eq 0 ] || fail "a free port runs the application (status $status): $(said)"
grep -q "^PROXY_BASE=http://127.0.0.1:[0-9]* LLM_BASE_URL=http://127.0.0.1:[0-9]*/api/v1 TARVIK_BASE=http://127.0.0.1:[0-9]* answered$" "$tmp/app" 2>/dev/null \
  || fail "the relay answered when the application started: $(cat "$tmp/app" 2>/dev/null)"
grep -q "lumenfold uses the relay stand-in on 127.0.0.1:[0-9]*" "$tmp/out" || fail "the script says the stand-in is the relay: $(said)"

# No build, or a build without the stand-in: said as such, with the command that builds this folder,
# whatever RELAY_PORT says.
mkdir -p "$tmp/empty" "$tmp/partial/src"
ln "$build/src/lumenfold" "$tmp/partial/src/lumenfold" 2>/dev/null || cp "$build/src/lumenfold" "$tmp/partial/src/lumenfold"
ln "$build/src/lumenfold-real" "$tmp/partial/src/lumenfold-real" 2>/dev/null || cp "$build/src/lumenfold-real" "$tmp/partial/src/lumenfold-real"
for folder in "$tmp/empty" "$tmp/partial"; do
  fresh
  launch "$folder" 18805
  [ "$status" -eq 1 ] || fail "$folder: a missing build ends the script with status 1 (status $status)"
  grep -q "is not built" "$tmp/err" && grep -qF "cmake -S . -B $folder -DLUMENFOLD_TESTS=ON && cmake --build $folder --target" "$tmp/err" \
    || fail "$folder: the message says what is missing and how to build this folder: $(cat "$tmp/err")"
  ! grep -q "could not listen\|No such file" "$tmp/err" || fail "$folder: the port is not blamed: $(cat "$tmp/err")"
  [ ! -e "$tmp/app" ] || fail "$folder: the application started: $(cat "$tmp/app")"
done

# A build from before --print-relay ignores its arguments and starts. Without a display it cannot (it
# says so and ends, as GTK makes it), though it first opens the data folder it is given; with a display
# it runs until the user stops it, here at once. The script says to rebuild this folder and starts
# nothing: neither the old program nor the stand-in, and the user's data folder is left alone.
old="$tmp/old"
mkdir -p "$old/src" "$old/tests/support/relay"
ln -s "$relay_bin" "$old/tests/support/relay/lumenfold-fake-relay"
cat >"$old/src/lumenfold" <<'APP'
#!/usr/bin/env bash
data="${LUMENFOLD_DATA_DIR:-the default data folder}"
if [ -z "${DISPLAY:-}" ]; then
  echo "no display, data $data" >>"$OLD_MARK"
  echo "cannot open display" >&2
  exit 101
fi
echo "started, data $data" >>"$OLD_MARK"
APP
chmod +x "$old/src/lumenfold"
fresh
rm -f "$tmp/old.mark"
launch "$old" 0 OLD_MARK="$tmp/old.mark"
[ "$status" -eq 1 ] || fail "an old build ends the script with status 1 (status $status): $(said)"
grep -qF "older than this script. Rebuild it: cmake -S . -B $old -DLUMENFOLD_TESTS=ON && cmake --build $old --target" "$tmp/err" \
  || fail "an old build: the message says to rebuild this folder and how: $(said)"
started="$(grep -c '^started' "$tmp/old.mark" 2>/dev/null || true)"
[ "${started:-0}" -eq 0 ] || fail "an old build was started as the program $started times: $(cat "$tmp/old.mark")"
! grep -qF "data $tmp/data" "$tmp/old.mark" 2>/dev/null || fail "an old build opened the user's data folder: $(cat "$tmp/old.mark")"
! grep -q 'stand-in' "$tmp/out" || fail "an old build: no stand-in: $(said)"

[ "$failed" -eq 0 ] && echo PASS
exit "$failed"
