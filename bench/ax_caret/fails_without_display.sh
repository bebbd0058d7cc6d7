#!/bin/sh
# The caret benchmark on a display that does not exist: the editor cannot show, so the run must end with
# status 1 and say why, print no figures, and leave none of the processes it started (found by a mark in
# their environment, which they inherit) nor its folder in the temporary folder it was given.
bench="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/tmp"
mark="lumenfold-ax-bench-$$-$(date +%s%N)"
DISPLAY=:4093 TMPDIR="$tmp/tmp" LUMENFOLD_AX_BENCH_MARK="$mark" ASAN_OPTIONS=detect_leaks=0 "$bench" 5 0 >"$tmp/out" 2>"$tmp/err"
status=$?
cat "$tmp/out" "$tmp/err"
failed=0
[ "$status" -eq 1 ] || { echo "expected status 1, got $status" >&2; failed=1; }
grep -q 'could not be set up' "$tmp/err" || { echo "no error about the desktop" >&2; failed=1; }
! grep -q 'caret lookup' "$tmp/out" || { echo "figures of a failed run" >&2; failed=1; }
[ -z "$(ls -A "$tmp/tmp")" ] || { echo "left in the temporary folder: $(ls -A "$tmp/tmp")" >&2; failed=1; }
# What it started may take a moment to end once signalled; a few seconds at most.
left=""
for _ in $(seq 100); do
  left=$(grep -lsF "LUMENFOLD_AX_BENCH_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | tr '\n' ' ')
  [ -z "$left" ] && break
  sleep 0.05
done
if [ -n "$left" ]; then
  echo "processes left running:" >&2
  for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline" >&2; echo >&2; kill -KILL "$p" 2>/dev/null; done
  failed=1
fi
exit "$failed"
