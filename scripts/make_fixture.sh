#!/usr/bin/env bash
# Builds the mock interview recording and the transcript timeline that the fake speech relay plays
# along with it:
#   fixtures/mock_interview.wav              16 kHz mono signed 16-bit PCM
#   fixtures/mock_interview.transcript.json  {"stt": [...]} with "at" in seconds of audio time
#
# Each turn is spoken by espeak-ng (one voice for the interviewer, another for the candidate), then
# converted with sox to 16 kHz mono s16 and trimmed of its own leading and trailing silence, so the
# measured length of a segment is the length of the speech. Turns are joined with fixed pauses and the
# timeline is computed from the exact sample counts, so final results land just after each line ends.
#
# The output is the same on every run with the same espeak-ng and sox (dither is off, sox runs in
# repeatable mode). Run it again after changing the script: scripts/make_fixture.sh
set -euo pipefail
export LC_ALL=C.UTF-8

cd "$(dirname "$0")/.."
out_wav=fixtures/mock_interview.wav
out_json=fixtures/mock_interview.transcript.json

for tool in espeak-ng sox soxi awk; do
  command -v "$tool" >/dev/null || { echo "make_fixture: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done

rate=16000
lead_silence=0.6   # seconds before the first turn
pause=1.25         # seconds between turns; longer than the 1.0 s utterance-end gap below
tail_silence=2.0   # seconds after the last turn, so its utterance end lies inside the recording
endpoint=0.35      # how long after the end of a line its final result arrives
utterance_end=1.0  # how long after the end of a line "UtteranceEnd" arrives

# Voices: espeak-ng voice+variant, pitch (0-99), speed (words per minute).
voice_args() {
  case "$1" in
    I) echo "-v en-us+m3 -p 38 -s 165" ;;   # interviewer, English
    C) echo "-v en-gb+f3 -p 62 -s 170" ;;   # candidate, English
    RI) echo "-v ru+m3 -p 38 -s 150" ;;     # interviewer, Russian
    RC) echo "-v ru+f3 -p 62 -s 155" ;;     # candidate, Russian
    *) echo "make_fixture: unknown speaker $1" >&2; exit 1 ;;
  esac
}

# speaker | timeline style | text
#   sf     interim results, then one final with speech_final, then UtteranceEnd
#   split  two finals (the first without speech_final), as a recogniser does for a longer line
#   ue     one final without speech_final; only the UtteranceEnd ends the utterance
# Texts must not contain double quotes or backslashes (they go into JSON as they are).
turns=(
  "I|sf|Hi, thanks for joining today. Can you tell me about a project you led recently?"
  "C|sf|Sure. Last year I led the move of our billing service to a new database."
  "I|split|How would you design a rate limiter for a public API?"
  "C|ue|Um, I would start with a token bucket for each client, kept in a shared cache."
  "I|sf|Explain the difference between a process and a thread"
  "C|sf|Okay. A process has its own memory, and the threads inside it share that memory."
  "I|ue|Tell me about a time you disagreed with a teammate"
  "C|sf|Hmm, let me think for a second."
  "RI|sf|Ну, давай, объясни разницу между стеком и кучей"
  "RC|sf|Стек хранит локальные переменные, а куча хранит объекты."
  "I|sf|What is the time complexity of looking up a key in a hash map?"
  "C|ue|On average it is constant time."
  "I|sf|Great, that is all from me. Thanks for your time."
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

to16k=(-D -R)   # no dither, repeatable
fmt16k=(-r "$rate" -c 1 -b 16 -e signed-integer)

silence() { # file seconds
  sox "${to16k[@]}" -n "${fmt16k[@]}" "$1" trim 0 "$2"
}

parts=()
silence "$work/lead.wav" "$lead_silence"
parts+=("$work/lead.wav")
silence "$work/pause.wav" "$pause"
pos=$(soxi -s "$work/lead.wav")   # samples before the current turn

: >"$work/timeline.txt"
i=0
for turn in "${turns[@]}"; do
  IFS='|' read -r speaker style text <<<"$turn"
  raw="$work/raw$i.wav"
  seg="$work/seg$i.wav"
  # shellcheck disable=SC2046 # the voice arguments are meant to split
  espeak-ng $(voice_args "$speaker") -b 1 -w "$raw" "$text"
  # Trim the synthesiser's own silence at both ends, so the segment is the speech alone.
  sox "${to16k[@]}" "$raw" "${fmt16k[@]}" "$seg" \
    silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse
  len=$(soxi -s "$seg")
  printf '%s\t%s\t%s\t%s\n' "$pos" "$len" "$style" "$text" >>"$work/timeline.txt"
  parts+=("$seg")
  pos=$((pos + len))
  ((++i))
  if ((i < ${#turns[@]})); then
    parts+=("$work/pause.wav")
    pos=$((pos + $(soxi -s "$work/pause.wav")))
  fi
done

# Tail silence, rounded up so the whole recording is a whole number of 20 ms frames (320 samples).
tail_samples=$(awk -v s="$tail_silence" -v r="$rate" 'BEGIN { printf "%d", s * r }')
total=$((pos + tail_samples))
total=$(((total + 319) / 320 * 320))
silence "$work/tail.wav" "$(awk -v n="$((total - pos))" -v r="$rate" 'BEGIN { printf "%.6f", n / r }')"
parts+=("$work/tail.wav")

sox "${to16k[@]}" "${parts[@]}" "${fmt16k[@]}" "$work/out.wav"
got=$(soxi -s "$work/out.wav")
if ((got != total)); then
  echo "make_fixture: expected $total samples, sox wrote $got" >&2
  exit 1
fi

# The timeline: interim results while a line is spoken, finals just after it ends.
awk -F '\t' -v rate="$rate" -v endpoint="$endpoint" -v ue="$utterance_end" '
  function prefix(n,    s, k) { s = w[1]; for (k = 2; k <= n; k++) s = s " " w[k]; return s }
  function range(a, b,    s, k) { s = w[a]; for (k = a + 1; k <= b; k++) s = s " " w[k]; return s }
  function results(at, text, fin, sf) {
    printf "%s    {\"at\": %.3f, \"type\": \"Results\", \"text\": \"%s\", \"is_final\": %s, \"speech_final\": %s}",
      sep, at, text, fin ? "true" : "false", sf ? "true" : "false"
    sep = ",\n"
  }
  function utterance_end(at) {
    printf "%s    {\"at\": %.3f, \"type\": \"UtteranceEnd\"}", sep, at
    sep = ",\n"
  }
  function upto(f,    k) { k = int(n * f + 0.999); if (k < 1) k = 1; if (k > n - 1) k = n - 1; return k }
  BEGIN { printf "{\"stt\": [\n"; sep = "" }
  {
    start = $1 / rate; dur = $2 / rate; style = $3; text = $4
    stop = start + dur
    n = split(text, w, " ")
    if (style == "split") {
      half = int(n / 2)
      if (half >= 2) results(start + dur * 0.25, prefix(half - 1), 0, 0)
      results(start + dur * 0.55, prefix(half), 1, 0)
      if (n - half >= 2) results(start + dur * 0.8, range(half + 1, n - 1), 0, 0)
      results(stop + endpoint, range(half + 1, n), 1, 1)
    } else {
      if (n >= 3) results(start + dur * 0.35, prefix(upto(0.35)), 0, 0)
      if (n >= 5 && upto(0.7) > upto(0.35)) results(start + dur * 0.7, prefix(upto(0.7)), 0, 0)
      results(stop + endpoint, text, 1, style == "sf")
    }
    utterance_end(stop + ue)
  }
  END { printf "\n]}\n" }
' "$work/timeline.txt" >"$work/out.json"

mkdir -p fixtures
mv "$work/out.wav" "$out_wav"
mv "$work/out.json" "$out_json"
echo "make_fixture: wrote $out_wav ($(soxi -D "$out_wav") s) and $out_json" >&2
