# Sourced by the benchmark scripts: a display and a sound server of their own, as on a desktop, so a run
# neither disturbs nor depends on the user's. Needs `work` (a scratch folder) and the `pids` array that
# the caller's cleanup ends.

# Xvfb on $1, then DISPLAY pointed at it. -noreset: the server keeps its state (a keyboard layout set
# on it) while no client is connected, instead of resetting when the last one leaves.
start_display() {
  Xvfb "$1" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=$1
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start on $1" >&2; exit 1; }
}

# A private sound server with a microphone and a speaker, then PULSE_SERVER pointed at it: the card then
# has no missing permission to look for every two seconds. The microphone ($1): "tone" a 440 Hz sine,
# "silent" one that records silence, both in the blocks the recorder asks for (a sink of their own, as a
# sound card's, whose monitor is the microphone "mic"); "null" silence in blocks of 43 ms whatever the
# recorder asks, as many USB and Bluetooth microphones deliver. False when pulseaudio is missing.
start_sound() {
  command -v pulseaudio >/dev/null || return 1
  local microphone=("load-module module-null-sink sink_name=micsink rate=48000 channels=2"
    "load-module module-remap-source source_name=mic master=micsink.monitor")
  case "${1:-tone}" in
    tone) microphone+=("load-module module-sine sink=micsink frequency=440") ;;
    null) microphone=("load-module module-null-source source_name=mic rate=48000 channels=2 max_latency_msec=43") ;;
  esac
  mkdir -p "$work/pulse/runtime"
  printf '%s\n' "load-module module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/runtime/native" \
    "load-module module-null-sink sink_name=speaker rate=48000 channels=2" \
    "${microphone[@]}" \
    "set-default-sink speaker" "set-default-source mic" >"$work/pulse/daemon.pa"
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/pulse/runtime" HOME="$work/pulse" \
    PULSE_RUNTIME_PATH="$work/pulse/runtime" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    -F "$work/pulse/daemon.pa" >"$work/pulse/log" 2>&1 &
  pids+=($!)
  export PULSE_SERVER="unix:$work/pulse/runtime/native"
  for _ in $(seq 100); do [ -S "$work/pulse/runtime/native" ] && break; sleep 0.1; done
}

# The pace at which the microphone "mic" delivers its blocks to a recorder that asks for 100 ms blocks, as
# the capture helper does: the median time in milliseconds between the blocks parec receives in 3 s
# (the pieces of one block, which arrive together, counted once; 3000 when fewer than three came).
microphone_block_ms() {
  command -v parec >/dev/null || { echo "parec is missing (package pulseaudio-utils)" >&2; return 1; }
  # The recording ends by timeout's signal, which is how it should end: not a failure of the pipeline.
  { timeout 3 parec --device=mic --latency-msec=100 --raw --format=s16le --rate=48000 --channels=2 || true; } | python3 -c '
import os, statistics, sys, time
starts = []
last = None
while True:
    data = os.read(0, 1 << 16)
    if not data:
        break
    now = time.monotonic()
    if last is None or now - last > 0.01:
        starts.append(now)
    last = now
gaps = [b - a for a, b in zip(starts[1:], starts[2:])]
# Fewer than three blocks in the whole window: as long as the window, at least.
print(round(statistics.median(gaps) * 1000) if gaps else 3000)
'
}
