#!/usr/bin/env bash
# The real program over a main store that is there but cannot be read: start-up ends with
# its one line and status 1 once its window is made, and the store is left as it was.
# Without a display it says so first and opens no store at all.
# Usage: unreadable_start_test.sh QUILLORY
set -u
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
store="$home/.local/share/quillory/bead"
mkdir -p "$store"
touch "$store/kept"
fail() { echo "FAIL: $*"; echo "said: $out (status $status)"; exit 1; }

# GTK's own warnings (no session bus here) may come before the program's line.
out=$(env -u XDG_DATA_HOME -u WAYLAND_DISPLAY -u DISPLAY HOME="$home" XDG_RUNTIME_DIR="$home" \
  xvfb-run -a "$program" 2>&1 </dev/null)
status=$?
[ "$status" = 1 ] || fail "status"
[ "$(printf '%s\n' "$out" | grep -c '^Quillory')" = 1 ] || fail "more than one line of its own"
printf '%s\n' "$out" | grep -qx "Quillory could not start: could not read bead" || fail "message"
[ -f "$store/kept" ] || fail "the store was touched"

out=$(env -u XDG_DATA_HOME -u WAYLAND_DISPLAY -u DISPLAY HOME="$home" XDG_RUNTIME_DIR="$home" \
  "$program" 2>&1 </dev/null)
status=$?
[ "$status" = 1 ] || fail "status without a display"
printf '%s\n' "$out" | grep -qx "Quillory could not open its window: no display could be opened" ||
  fail "message without a display"
[ -f "$store/kept" ] || fail "the store was touched"
echo "ok"
