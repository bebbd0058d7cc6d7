#!/bin/sh
# The screen read benchmark on a display that does not exist: every read fails, so the run must end
# with status 1 and say why, not print figures.
out=$(DISPLAY=:4093 "$1" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 1 ] || { echo "expected status 1, got $status" >&2; exit 1; }
printf '%s' "$out" | grep -q 'cannot open the X display' || { echo "no error about the display" >&2; exit 1; }
