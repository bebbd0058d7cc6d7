#!/usr/bin/env bash
# What the whole application costs while it runs, beside WebKitGTK's own minimal browser showing a
# one-line page on the same display: CPU-seconds and wake-ups per process, screen repaints per second
# (X Damage), PSS per process and the time from exec to the first painted card.
#
#   bench/ui_cost.sh [--seconds N] [--display :55] [--no-build] [--out DIR] [--app PATH] [--probe PATH]
#
# Four runs, each a fresh process with a fresh data folder: the application idle, the application
# during a listening session (the recorded mock interview played with answers streamed by the local
# relay stand-in), the application listening to a microphone while the relay hears nothing (nothing new
# to show), and MiniBrowser idle. Screenshots of the card go to DIR/shots (default
# build/default/ui_cost), the raw figures to DIR/*.json.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
display=:55
build=1
out=build/default/ui_cost
app=build/default/src/lumenfold
probe=build/default/bench/lumenfold-ui-probe
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --display) display="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --out) out="$2"; shift 2 ;;
    --app) app="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    *) echo "usage: bench/ui_cost.sh [--seconds N] [--display :N] [--no-build] [--out DIR] [--app PATH] [--probe PATH]" >&2; exit 2 ;;
  esac
done

if ((build)); then
  cmake --preset default -DLUMENFOLD_TESTS=ON >/dev/null
  cmake --build --preset default -j3 --target lumenfold lumenfold-audio lumenfold-fake-relay lumenfold-ui-probe
fi
relay=build/default/tests/support/relay/lumenfold-fake-relay
minibrowser=$(dpkg -L libwebkit2gtk-4.1-0 | grep '/MiniBrowser$' | head -n1)
[ -x "$minibrowser" ] || { echo "MiniBrowser not found (package libwebkit2gtk-4.1-0)" >&2; exit 1; }

mkdir -p "$out/shots"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own.
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start on $display" >&2; exit 1; }

# A private sound server with a microphone and a speaker, as on a desktop: the card then has no missing
# permission to look for every two seconds.
if command -v pulseaudio >/dev/null; then
  mkdir -p "$work/pulse/runtime"
  printf '%s\n' "load-module module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/runtime/native" \
    "load-module module-null-sink sink_name=speaker rate=48000 channels=2" \
    "load-module module-sine-source source_name=mic rate=48000 frequency=440" \
    "set-default-sink speaker" "set-default-source mic" >"$work/pulse/daemon.pa"
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/pulse/runtime" HOME="$work/pulse" \
    PULSE_RUNTIME_PATH="$work/pulse/runtime" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    -F "$work/pulse/daemon.pa" >"$work/pulse/log" 2>&1 &
  pids+=($!)
  export PULSE_SERVER="unix:$work/pulse/runtime/native"
  for _ in $(seq 100); do [ -S "$work/pulse/runtime/native" ] && break; sleep 0.1; done
else
  echo "[ui_cost] pulseaudio is not installed: the card will poll for the missing microphone" >&2
fi

# The relay stand-in: the mock interview's speech results, and answers streamed at a reading pace with
# a code block, as a model would send them.
python3 - "$work/relay.json" <<'EOF'
import json, sys
stt = json.load(open("fixtures/mock_interview.transcript.json"))["stt"]
answer = ("I would use a token bucket per client key, kept in a shared store so every node sees the same "
          "count. Each request takes one token; tokens refill at a fixed rate.\n\n```python\n"
          "def allow(bucket, now):\n    bucket.refill(now)\n    return bucket.take()\n```\n\n"
          "Return 429 with a Retry-After header when the bucket is empty.")
reply = {"text": answer, "tokens_per_chunk": 2, "first_chunk_delay_ms": 600, "chunk_delay_ms": 60}
json.dump({"stt": stt, "llm": {"*": reply}}, open(sys.argv[1], "w"))
EOF
echo '{"stt": []}' >"$work/silent.json"
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
# start_relay NAME SCRIPT: a relay stand-in on a free port, written to the variable NAME.
start_relay() {
  "$relay" --port 0 --token "$token" --script "$2" --quiet >"$work/$1.out" &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'listening on' "$work/$1.out" 2>/dev/null && break; sleep 0.1; done
  local found
  found=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$1.out")
  [ -n "$found" ] || { echo "the relay stand-in did not start" >&2; exit 1; }
  printf -v "$1" '%s' "$found"
}
start_relay interview_port "$work/relay.json"
# A relay that hears nothing: listening goes on with nothing new to show.
start_relay silent_port "$work/silent.json"
port=$interview_port

# One application run in a fresh data folder (the onboarding tour already seen, as for a returning user).
run_app() {
  local label=$1 settle=$2 shots=$3
  shift 3
  local data="$work/$label"
  mkdir -p "$data/data" "$data/xdg"
  echo '{"scale":1,"opacity":1,"accent":"#7fd1b9","wisp_auto":true,"think_mode":false}' >"$data/data/settings.json"
  env LUMENFOLD_DATA_DIR="$data/data" XDG_DATA_HOME="$data/xdg" LUMENFOLD_ENV=/dev/null \
    PROXY_BASE="http://127.0.0.1:$port" PROXY_TOKEN="$token" LLM_BASE_URL="http://127.0.0.1:$port/api/v1" \
    TARVIK_BASE="http://127.0.0.1:$port" "$@" \
    "$probe" --label "$label" --title Orvenna --paint-colour 0b0d11 --settle "$settle" --seconds "$seconds" \
      --shots "$out/shots" --shot-at "$shots" -- "$app" >"$out/$label.json" 2>"$work/$label.err" \
    || { cat "$work/$label.err" >&2; exit 1; }
}

echo "[ui_cost] application idle, $seconds s" >&2
run_app app-idle 5 1
echo "[ui_cost] application listening to the mock interview, $seconds s" >&2
run_app app-session 0 "4,8,12,20,30" LUMENFOLD_AUTOFIXTURE=1
echo "[ui_cost] application listening with nothing new to show, $seconds s" >&2
port=$silent_port
run_app app-listening 10 1 LUMENFOLD_AUTOLISTEN=1
port=$interview_port

echo "[ui_cost] MiniBrowser idle, $seconds s" >&2
cat >"$work/page.html" <<'EOF'
<!doctype html><title>ui-cost</title><body style="margin:0;background:#204060;color:#fff">One line of text.</body>
EOF
env XDG_DATA_HOME="$work/mb-xdg" XDG_CACHE_HOME="$work/mb-cache" \
  "$probe" --label minibrowser --title ui-cost --paint-colour 204060 --settle 5 --seconds "$seconds" \
    --shots "$out/shots" --shot-at 1 -- "$minibrowser" "file://$work/page.html" >"$out/minibrowser.json" 2>"$work/mb.err" \
  || { cat "$work/mb.err" >&2; exit 1; }

python3 - "$out" <<'EOF'
import json, sys, os
out = sys.argv[1]
runs = {k: json.load(open(os.path.join(out, k + ".json"))) for k in ("app-idle", "app-session", "app-listening", "minibrowser")}

def kind(p):
    c = p["cmd"]
    if "WebKitWebProcess" in c or "WebKitWebProcess" in p["name"]: return "web"
    if "WebKitNetworkProcess" in c or "WebKitNetwork" in p["name"]: return "network"
    return p["name"]

def totals(r):
    ps = r["processes"]
    return sum(p["cpu_s"] for p in ps), sum(p["wakeups_per_s"] for p in ps), sum(max(p["pss_kb"], 0) for p in ps) / 1024

mb_cpu, mb_wake, mb_pss = totals(runs["minibrowser"])
scale = 60.0 / runs["minibrowser"]["seconds"]
for label, r in runs.items():
    f = 60.0 / r["seconds"]
    print(f"\n== {label}: {r['seconds']:.1f} s measured, figures per minute ==")
    print(f"{'process':<22}{'pid':>8}{'CPU-s/min':>11}{'wake/s':>9}{'PSS MB':>9}")
    for p in sorted(r["processes"], key=lambda p: -p["cpu_s"]):
        print(f"{kind(p):<22}{p['pid']:>8}{p['cpu_s']*f:>11.2f}{p['wakeups_per_s']:>9.1f}{max(p['pss_kb'],0)/1024:>9.1f}")
    cpu, wake, pss = totals(r)
    fp = r["first_paint_s"]
    print(f"{'all':<22}{'':>8}{cpu*f:>11.2f}{wake:>9.1f}{pss:>9.1f}")
    print(f"damage events/s {r['damage_per_s']:.2f}; exec -> first paint {fp if fp is None else round(fp, 3)} s; "
          f"CPU-s before first paint {r['cpu_before_paint_s']}")

print("\n== ratios to MiniBrowser idle ==")
mb = runs["minibrowser"]
for label in ("app-idle", "app-session", "app-listening"):
    r = runs[label]
    cpu, wake, pss = totals(r)
    f = 60.0 / r["seconds"]
    ratio = lambda a, b: f"{a / b:.2f}x" if a is not None and b else "n/a"
    print(f"{label}: CPU {ratio(cpu*f, mb_cpu*scale)}, wake-ups {ratio(wake, mb_wake)}, "
          f"damage {ratio(r['damage_per_s'], mb['damage_per_s'])}, PSS {ratio(pss, mb_pss)}, "
          f"first paint {ratio(r['first_paint_s'], mb['first_paint_s'])}")
EOF
echo "[ui_cost] screenshots in $out/shots" >&2
