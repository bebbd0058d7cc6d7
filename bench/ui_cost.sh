#!/usr/bin/env bash
# What the whole application costs while it runs, beside WebKitGTK's own minimal browser showing a
# one-line page on the same display: CPU-seconds, wake-ups (voluntary context switches; preemptions,
# which follow the machine's load, apart) per process, screen repaints per second (X Damage), PSS and
# private memory (USS) per process, and the time from exec to the first painted window.
#
#   bench/ui_cost.sh [--seconds N] [--rounds N] [--display :55] [--no-build] [--out DIR] [--app PATH] [--probe PATH]
#
#   bench/ui_cost.sh [--build-dir DIR] [--cases idle,session,listening] [--mic tone|silent|null] [--output speech|silence|none] [...]
#
# Each run is a fresh process with a fresh data folder. The cases (default all three), each run for N
# rounds (default 3) that alternate between the cases so all meet the same machine:
# - idle: the application idle, beside MiniBrowser idle, and their ratios are of the medians;
# - session: the application during a listening session (the recorded mock interview played with
#   answers streamed by the local relay stand-in);
# - listening: the application listening during a call: the capture helper records the microphone and
#   the output, where a call program plays a stream (the mock interview's speech, or silence with
#   --output silence; nothing with --output none), while the relay hears nothing and sends nothing
#   (nothing new to show).
# The private sound server's microphone plays a 440 Hz tone, or silence with --mic silent, both in the
# 100 ms blocks the helper asks for; --mic null records silence in blocks of 43 ms, as many USB and
# Bluetooth microphones deliver, so the helper hears its two sources at different paces. Before the runs
# the script checks that the microphone delivers the blocks it is named for, and stops if not. Each case
# gets a table of wake-ups and preemptions per second by thread (medians over the rounds). A run whose
# window never paints fails the benchmark.
# Every program run (the application, its capture helper, the relay stand-in, the probe) comes from the
# build folder (default build/default; it is built there first unless --no-build); --app and --probe
# override single ones. Screenshots go to DIR/shots (default <build folder>/ui_cost), the raw figures
# to DIR/*.json.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
rounds=3
display=:55
build=1
build_dir=build/default
cases=idle,session,listening
mic=tone
output=speech
out=
app=
probe=
usage="usage: bench/ui_cost.sh [--seconds N] [--rounds N] [--display :N] [--build-dir DIR] [--no-build] [--cases idle,session,listening] [--mic tone|silent|null] [--output speech|silence|none] [--out DIR] [--app PATH] [--probe PATH]"
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --display) display="$2"; shift 2 ;;
    --build-dir) build_dir="${2%/}"; shift 2 ;;
    --no-build) build=0; shift ;;
    --cases) cases="$2"; shift 2 ;;
    --mic) mic="$2"; shift 2 ;;
    --output) output="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --app) app="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[[ "$mic" == tone || "$mic" == silent || "$mic" == null ]] || { echo "--mic is tone, silent or null" >&2; exit 2; }
[[ "$output" == speech || "$output" == silence || "$output" == none ]] || { echo "--output is speech, silence or none" >&2; exit 2; }
want_idle=0 want_session=0 want_listening=0
IFS=, read -ra wanted <<<"$cases"
for c in "${wanted[@]}"; do
  case "$c" in
    idle) want_idle=1 ;;
    session) want_session=1 ;;
    listening) want_listening=1 ;;
    *) echo "unknown case $c (idle, session, listening)" >&2; exit 2 ;;
  esac
done
((want_idle + want_session + want_listening)) || { echo "--cases names no case" >&2; exit 2; }

if ((build)); then
  # The default folder is configured from its preset; any other must have been configured already (a
  # test or clang preset folder, for instance), with the tests on for the relay stand-in.
  [ "$build_dir" != build/default ] || cmake --preset default -DLUMENFOLD_TESTS=ON >/dev/null
  cmake --build "$build_dir" -j3 --target lumenfold lumenfold-audio lumenfold-fake-relay lumenfold-ui-probe
fi
out=${out:-$build_dir/ui_cost}
app=${app:-$build_dir/src/lumenfold}
probe=${probe:-$build_dir/bench/lumenfold-ui-probe}
helper=$build_dir/helper/lumenfold-audio
relay=$build_dir/tests/support/relay/lumenfold-fake-relay
for program in "$app" "$probe" "$helper" "$relay"; do
  [ -x "$program" ] || { echo "$program is missing: build it, or leave out --no-build" >&2; exit 1; }
done
minibrowser=$(dpkg -L libwebkit2gtk-4.1-0 | grep '/MiniBrowser$' | head -n1)
[ -x "$minibrowser" ] || { echo "MiniBrowser not found (package libwebkit2gtk-4.1-0)" >&2; exit 1; }

[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "--rounds needs a whole number of at least 1" >&2; exit 2; }
rm -f "$out"/*.json
mkdir -p "$out/shots"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source bench/private_desktop.sh
start_display "$display"
if ! start_sound "$mic"; then
  echo "[ui_cost] pulseaudio is not installed: the card will poll for the missing microphone" >&2
else
  # A figure is only of the microphone it is named for when the blocks are the ones named.
  block_named=100
  [ "$mic" != null ] || block_named=43
  block_ms=$(microphone_block_ms) || exit 1
  if ((block_ms < block_named * 8 / 10 || block_ms > block_named * 12 / 10)); then
    echo "[ui_cost] the $mic microphone delivers a block every $block_ms ms, not every $block_named ms: its figures would be of another microphone" >&2
    exit 1
  fi
  echo "[ui_cost] the $mic microphone delivers a block every $block_ms ms" >&2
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
  env LUMENFOLD_DATA_DIR="$data/data" XDG_DATA_HOME="$data/xdg" LUMENFOLD_ENV=/dev/null LUMENFOLD_AUDIO_HELPER="$helper" \
    PROXY_BASE="http://127.0.0.1:$port" PROXY_TOKEN="$token" LLM_BASE_URL="http://127.0.0.1:$port/api/v1" \
    TARVIK_BASE="http://127.0.0.1:$port" "$@" \
    "$probe" --label "$label" --title Orvenna --paint-colour 0b0d11 --settle "$settle" --seconds "$seconds" \
      --shots "$out/shots" --shot-at "$shots" -- "$app" >"$out/$label.json" 2>"$work/$label.err" \
    || { cat "$work/$label.err" >&2; exit 1; }
}

# MiniBrowser showing one line of text, one run.
cat >"$work/page.html" <<'EOF'
<!doctype html><title>ui-cost</title><body style="margin:0;background:#204060;color:#fff">One line of text.</body>
EOF
run_minibrowser() {
  local label=$1
  env XDG_DATA_HOME="$work/$label-xdg" XDG_CACHE_HOME="$work/$label-cache" \
    "$probe" --label "$label" --title ui-cost --paint-colour 204060 --settle 5 --seconds "$seconds" \
      --shots "$out/shots" --shot-at 1 -- "$minibrowser" "file://$work/page.html" >"$out/$label.json" 2>"$work/$label.err" \
    || { cat "$work/$label.err" >&2; exit 1; }
}

# The call program of the listening case: one stream playing on the output for as long as a run lasts.
# Its own wake-ups are not the application's.
call_pid=
if ((want_listening)) && [ "$output" = speech ]; then
  python3 - "$work/speech.raw" $(((seconds + 60) / 60 + 1)) <<'EOF'
import sys, wave
w = wave.open("fixtures/mock_interview.wav")
assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (16000, 1, 2)
open(sys.argv[1], "wb").write(w.readframes(w.getnframes()) * int(sys.argv[2]))
EOF
fi
start_call() {
  [ "$output" != none ] || return 0
  command -v pacat >/dev/null || { echo "pacat is missing (package pulseaudio-utils)" >&2; exit 1; }
  local played=/dev/zero
  [ "$output" != speech ] || played="$work/speech.raw"
  pacat --playback --raw --format=s16le --rate=16000 --channels=1 --client-name=call --stream-name=call "$played" &
  call_pid=$!
  pids+=("$call_pid")
}
stop_call() {
  [ -n "$call_pid" ] || return 0
  kill "$call_pid" 2>/dev/null || true
  wait "$call_pid" 2>/dev/null || true
  call_pid=
}

for round in $(seq "$rounds"); do
  if ((want_idle)); then
    echo "[ui_cost] round $round of $rounds: application idle, $seconds s" >&2
    run_app "app-idle-$round" 5 1
    echo "[ui_cost] round $round of $rounds: MiniBrowser idle, $seconds s" >&2
    run_minibrowser "minibrowser-$round"
  fi
  if ((want_session)); then
    echo "[ui_cost] round $round of $rounds: application listening to the mock interview, $seconds s" >&2
    # Pictures of the first round only: the later ones would show the same.
    shots=1
    ((round > 1)) || shots="4,8,12,20,30"
    run_app "app-session-$round" 0 "$shots" LUMENFOLD_AUTOFIXTURE=1
  fi
  if ((want_listening)); then
    echo "[ui_cost] round $round of $rounds: application listening to the $mic microphone, $output on the output, relay silent, $seconds s" >&2
    port=$silent_port
    start_call
    run_app "app-listening-$round" 10 1 LUMENFOLD_AUTOLISTEN=1
    stop_call
    port=$interview_port
  fi
done

python3 - "$out" "$rounds" "$want_idle,$want_session,$want_listening" "$mic" "$output" <<'EOF'
import json, os, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
want_idle, want_session, want_listening = (c == "1" for c in sys.argv[3].split(","))
mic, output = sys.argv[4], sys.argv[5]
load = lambda label: json.load(open(os.path.join(out, label + ".json")))
series = lambda name: [load(f"{name}-{i}") for i in range(1, rounds + 1)]
mb = series("minibrowser") if want_idle else []
cases = {}
if want_idle:
    cases["idle"] = series("app-idle")
if want_session:
    cases["session"] = series("app-session")
if want_listening:
    cases["listening"] = series("app-listening")
titles = {"idle": "application idle", "session": "application listening to the mock interview",
          "listening": f"application listening to the {mic} microphone, {output} on the output, relay silent"}

def kind(p):
    c = p["cmd"]
    if "WebKitWebProcess" in c or "WebKitWebProcess" in p["name"]: return "web"
    if "WebKitNetworkProcess" in c or "WebKitNetwork" in p["name"]: return "network"
    return p["name"]

mib = lambda kb: max(kb, 0) / 1024

# A run's totals over its process tree; CPU per minute.
def totals(r):
    ps = r["processes"]
    return {
        "cpu": sum(p["cpu_s"] for p in ps) * 60.0 / r["seconds"],
        "wake": sum(p["wakeups_per_s"] for p in ps),
        "preempt": sum(p["preemptions_per_s"] for p in ps),
        "damage": r["damage_per_s"],
        "pss": sum(mib(p["pss_kb"]) for p in ps),
        "uss": sum(mib(p["uss_kb"]) for p in ps),
        "paint": r["first_paint_s"],
    }

def show(r):
    f = 60.0 / r["seconds"]
    print(f"\n== {r['label']}: {r['seconds']:.1f} s measured, exec -> first paint {r['first_paint_s']:.3f} s, "
          f"CPU-s before first paint {r['cpu_before_paint_s']:.2f}, damage events/s {r['damage_per_s']:.2f} ==")
    print(f"{'process':<22}{'pid':>8}{'CPU-s/min':>11}{'wake/s':>9}{'preempt/s':>11}{'PSS MB':>9}{'USS MB':>9}")
    for p in sorted(r["processes"], key=lambda p: -p["cpu_s"]):
        print(f"{kind(p):<22}{p['pid']:>8}{p['cpu_s']*f:>11.2f}{p['wakeups_per_s']:>9.1f}{p['preemptions_per_s']:>11.1f}"
              f"{mib(p['pss_kb']):>9.1f}{mib(p['uss_kb']):>9.1f}")
    t = totals(r)
    print(f"{'all':<22}{'':>8}{t['cpu']:>11.2f}{t['wake']:>9.1f}{t['preempt']:>11.1f}{t['pss']:>9.1f}{t['uss']:>9.1f}")

for runs in (*cases.values(), mb):
    for r in runs:
        show(r)

keys = ("cpu", "wake", "preempt", "damage", "pss", "uss", "paint")
names = {"cpu": "CPU-s/min", "wake": "wake/s", "preempt": "preempt/s", "damage": "damage/s", "pss": "PSS MB",
         "uss": "USS MB", "paint": "first paint s"}
median = lambda runs: {k: statistics.median(totals(r)[k] for r in runs) for k in keys}
print(f"\n== medians of {rounds} rounds ==")
print(f"{'':<14}" + "".join(f"{names[k]:>14}" for k in keys))
rows = [(name, median(runs)) for name, runs in cases.items()]
if mb:
    rows.append(("MiniBrowser", median(mb)))
for label, m in rows:
    print(f"{label:<14}" + "".join(f"{m[k]:>14.2f}" for k in keys))

# Who wakes the application: each thread's wake-ups and preemptions (threads of one name in one process
# kind added up), the medians over the rounds, busiest first.
def by_thread(r):
    out = {}
    for p in r["processes"]:
        for t in p.get("threads", []):
            key = (kind(p), t["name"])
            w, q = out.get(key, (0.0, 0.0))
            out[key] = (w + t["wakeups_per_s"], q + t.get("preemptions_per_s", 0.0))
    return out
for name, runs in cases.items():
    per = [by_thread(r) for r in runs]
    keys_t = sorted({k for run in per for k in run})
    med_t = {k: tuple(statistics.median(run.get(k, (0.0, 0.0))[i] for run in per) for i in (0, 1)) for k in keys_t}
    print(f"\n== {titles[name]}, by thread, medians of {rounds} rounds ==")
    print(f"{'process':<22}{'thread':<24}{'wake/s':>8}{'preempt/s':>11}")
    for k in sorted(keys_t, key=lambda k: -med_t[k][0]):
        if med_t[k][0] >= 0.01 or med_t[k][1] >= 0.01:
            print(f"{k[0]:<22}{k[1]:<24}{med_t[k][0]:>8.2f}{med_t[k][1]:>11.2f}")
    print(f"{'all processes':<46}{statistics.median(totals(r)['wake'] for r in runs):>8.2f}"
          f"{statistics.median(totals(r)['preempt'] for r in runs):>11.2f}")

# Preemptions follow the machine's load, not the program: no ratio.
if mb:
    med_mb = median(mb)
    print("\n== ratios to MiniBrowser idle (its medians) ==")
    ratio = lambda a, b: f"{a / b:.2f}x" if b else "n/a"
    for name, runs in cases.items():
        t = median(runs)
        print(f"{titles[name]}: " + ", ".join(f"{names[k]} {ratio(t[k], med_mb[k])}" for k in keys if k != "preempt"))
EOF
echo "[ui_cost] screenshots in $out/shots" >&2
