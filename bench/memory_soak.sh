#!/usr/bin/env bash
# Whether the whole application's memory levels off: the back end and its web processes, read from
# /proc (RSS, PSS and private memory from smaps_rollup) on a display of its own, in two runs.
#
#   bench/memory_soak.sh [--minutes N] [--play-every S] [--flood-seconds N] [--flood-rate R]
#                        [--only plays|flood] [--display :56] [--no-build] [--out DIR] [--app PATH]
#                        [--beside PATH] [--beside-display :57] [--jobs N]
#
# plays: a session of mock interviews, ⌃⌥F pressed every S seconds (default 65) for N minutes (default
#   30), the relay stand-in answering every question; memory read after every play.
# flood: the recorded interview looping while the relay stand-in floods the speech socket with R
#   interim results a second (default 12700, every 500th final) for N seconds (default 120), then
#   quiet for a minute; memory read every 2 s.
# Each run prints its readings and, per process, the first, the highest and the last resident size
# (RSS), and its growth after the third play (plays) and over the second half of the run: near zero
# where memory has levelled off. PSS follows beside it as a second figure only: it shares each shared
# page among the processes that map it, so it moves when other WebKit processes start or stop. Raw
# readings (with private and anonymous memory too) go to DIR/*.jsonl (default build/default/memory_soak).
#
# --beside PATH soaks a second build of the application at the same time, on a display, data folder
# and relay stand-in of its own, so that two versions are compared under the same load on the machine;
# its readings are labelled "beside". --jobs: compile jobs for the build (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=30
play_every=65
flood_seconds=120
flood_rate=12700
only=
display=:56
build=1
out=build/default/memory_soak
app=build/default/src/lumenfold
beside=
beside_display=:57
jobs=1
while (($#)); do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --play-every) play_every="$2"; shift 2 ;;
    --flood-seconds) flood_seconds="$2"; shift 2 ;;
    --flood-rate) flood_rate="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --display) display="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --out) out="$2"; shift 2 ;;
    --app) app="$2"; shift 2 ;;
    --beside) beside="$2"; shift 2 ;;
    --beside-display) beside_display="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    *) echo "usage: bench/memory_soak.sh [--minutes N] [--play-every S] [--flood-seconds N] [--flood-rate R] [--only plays|flood] [--display :N] [--no-build] [--out DIR] [--app PATH] [--beside PATH] [--beside-display :N] [--jobs N]" >&2; exit 2 ;;
  esac
done
command -v xdotool >/dev/null || { echo "xdotool is needed to press the shortcut" >&2; exit 1; }

if ((build)); then
  cmake --preset default -DLUMENFOLD_TESTS=ON >/dev/null
  cmake --build --preset default -j"$jobs" --target lumenfold lumenfold-audio lumenfold-fake-relay
fi
# The relay stand-in of the application's own build.
relay=$(dirname "$app")/../tests/support/relay/lumenfold-fake-relay
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  # The applications, also one started by a run in the background, whose pid the list does not hold.
  for f in "$work"/*.pid; do [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source bench/private_desktop.sh
if [ -n "$beside" ]; then
  start_display "$beside_display"
  beside_desktop=$DISPLAY
fi
start_display "$display"
start_sound || true

# The relay scripts: the interview's own speech results with a streamed answer to every question; and
# the same with a flood on the speech socket.
python3 - "$work" "$flood_rate" "$flood_seconds" <<'EOF'
import json, sys
work, rate, seconds = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
stt = json.load(open("fixtures/mock_interview.transcript.json"))["stt"]
answer = ("I would use a token bucket per client key, kept in a shared store so every node sees the same "
          "count. Each request takes one token; tokens refill at a fixed rate.\n\n```python\n"
          "def allow(bucket, now):\n    bucket.refill(now)\n    return bucket.take()\n```")
llm = {"*": {"text": answer, "tokens_per_chunk": 2, "first_chunk_delay_ms": 300, "chunk_delay_ms": 30}}
json.dump({"stt": stt, "llm": llm}, open(f"{work}/plays.json", "w"))
flood = {"per_second": rate, "after_ms": 20000, "for_ms": seconds * 1000, "final_every": 500}
json.dump({"stt": stt, "llm": llm, "stt_options": {"flood": flood}}, open(f"{work}/flood.json", "w"))
EOF
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
# start_relay NAME SCRIPT: a relay stand-in on a free port, written to the variable NAME.
start_relay() {
  local log
  log="$work/relay-$(basename "$2" .json)-$1.out"
  "$relay" --port 0 --token "$token" --script "$2" --quiet >"$log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'listening on' "$log" 2>/dev/null && break; sleep 0.1; done
  local found
  found=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
  [ -n "$found" ] || { echo "the relay stand-in did not start" >&2; exit 1; }
  printf -v "$1" '%s' "$found"
}

# run LABEL APP PORT SECONDS PRESS_EVERY SAMPLE_EVERY [VAR=VALUE...]: one run of APP in a fresh data
# folder on $DISPLAY, ⌃⌥F pressed every PRESS_EVERY seconds (0: never), memory read every SAMPLE_EVERY
# seconds.
run() {
  local label=$1 app=$2 port=$3 seconds=$4 press=$5 sample=$6
  shift 6
  local data="$work/$label"
  mkdir -p "$data/data" "$data/xdg"
  echo '{"scale":1,"opacity":1,"accent":"#7fd1b9","wisp_auto":true,"think_mode":false}' >"$data/data/settings.json"
  env LUMENFOLD_DATA_DIR="$data/data" XDG_DATA_HOME="$data/xdg" LUMENFOLD_ENV=/dev/null \
    PROXY_BASE="http://127.0.0.1:$port" PROXY_TOKEN="$token" LLM_BASE_URL="http://127.0.0.1:$port/api/v1" \
    TARVIK_BASE="http://127.0.0.1:$port" "$@" "$app" >"$work/$label.out" 2>"$work/$label.err" &
  local pid=$!
  pids+=($pid)
  echo "$pid" >"$work/$label.pid"
  python3 - "$pid" "$seconds" "$press" "$sample" "$out/$label.jsonl" <<'EOF'
import json, os, subprocess, sys, time
pid, seconds, press, sample, path = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]

def children():
    kids = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
                kids.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(entry))
            except OSError:
                pass
    return kids

def tree():
    kids, out, todo = children(), [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out

def memory(p):
    try:
        name = open(f"/proc/{p}/comm").read().strip()
        fields = {}
        for line in open(f"/proc/{p}/smaps_rollup"):
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
    except OSError:
        return None
    kind = "web" if name.startswith("WebKitWebProces") else "network" if name.startswith("WebKitNetworkPr") else name
    private = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
    return {"kind": kind, "pid": p, "rss": fields.get("Rss", 0), "pss": fields.get("Pss", 0), "uss": private,
            "anon": fields.get("Anonymous", 0)}

start = time.monotonic()
next_press = start + 8 if press > 0 else None
presses = 0
with open(path, "w") as f:
    while True:
        now = time.monotonic()
        if not os.path.exists(f"/proc/{pid}/smaps_rollup") or open(f"/proc/{pid}/stat").read().split(")")[1].split()[0] == "Z":
            sys.exit("the application ended early")
        if next_press is not None and now >= next_press:
            subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+alt+f"], check=False)
            presses += 1
            next_press += press
        t = now - start
        procs = [m for m in map(memory, tree()) if m and m["kind"] in ("lumenfold", "web", "network")]
        f.write(json.dumps({"t": round(t, 1), "plays": presses, "processes": procs}) + "\n")
        f.flush()
        if t >= seconds:
            break
        time.sleep(sample)
EOF
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

summary() {
  python3 - "$out/$1.jsonl" "$1" <<'EOF'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
label = sys.argv[2]
mb = lambda kb: kb / 1024
kinds = sorted({p["kind"] for r in rows for p in r["processes"]}, key=lambda k: ("lumenfold", "web", "network").index(k))
def figure(r, kind, key):
    return sum(p[key] for p in r["processes"] if p["kind"] == kind)
print(f"\n== {label}: {len(rows)} readings over {rows[-1]['t']:.0f} s, {rows[-1]['plays']} plays ==")
print(f"{'t s':>7}{'plays':>6}" + "".join(f"{k + ' RSS':>14}{'(PSS)':>9}" for k in kinds))
step = max(1, len(rows) // 40)
for r in rows[::step] + ([rows[-1]] if (len(rows) - 1) % step else []):
    print(f"{r['t']:>7.0f}{r['plays']:>6}" + "".join(f"{mb(figure(r, k, 'rss')):>14.1f}{mb(figure(r, k, 'pss')):>9.1f}" for k in kinds))
half = rows[len(rows) // 2]
# The first reading after the third play, in a run of plays that had one.
third = next((r for r in rows if r["plays"] > 3), None)
def table(key, title):
    print(title)
    print(f"{'process':<12}{'first':>9}{'highest':>9}{'last':>9}{'play 3+':>9}{'2nd half':>9}")
    for k in kinds:
        series = [mb(figure(r, k, key)) for r in rows]
        after_third = f"{series[-1] - mb(figure(third, k, key)):>+9.1f}" if third else f"{'-':>9}"
        print(f"{k:<12}{series[0]:>9.1f}{max(series):>9.1f}{series[-1]:>9.1f}{after_third}{series[-1] - mb(figure(half, k, key)):>+9.1f}")
table("rss", "\nRSS (MB), the figure that says whether memory levels off; play 3+: growth since the third play")
table("anon", "Anonymous memory (MB): the heaps, without the mapped libraries and files")
table("pss", "PSS (MB), a second figure only: shared pages are split among the processes that map them, so it moves with other programs")
EOF
}

# both LABEL SCRIPT SECONDS PRESS_EVERY SAMPLE_EVERY [VAR=VALUE...]: the application's run, and with
# --beside the other application's run at the same time, each with a relay stand-in of its own.
both() {
  local label=$1 script=$2 port beside_port
  shift 2
  start_relay port "$script"
  if [ -n "$beside" ]; then
    start_relay beside_port "$script"
    DISPLAY=$beside_desktop run "$label-beside" "$beside" "$beside_port" "$@" &
    local other=$!
    run "$label" "$app" "$port" "$@"
    wait "$other"
  else
    run "$label" "$app" "$port" "$@"
  fi
  summary "$label"
  [ -z "$beside" ] || summary "$label-beside"
}

[ -z "$beside" ] || echo "[memory_soak] $app on $display, beside it $beside on $beside_display" >&2
if [ "$only" != flood ]; then
  echo "[memory_soak] plays: ⌃⌥F every $play_every s for $minutes min" >&2
  both plays "$work/plays.json" $((minutes * 60)) "$play_every" 10
fi
if [ "$only" != plays ]; then
  echo "[memory_soak] flood: $flood_rate results/s for $flood_seconds s after 20 s, then 60 s quiet" >&2
  both flood "$work/flood.json" $((20 + flood_seconds + 60)) 0 2 LUMENFOLD_AUTOFIXTURE=1 LUMENFOLD_FIXTURE_LOOP=1
fi
