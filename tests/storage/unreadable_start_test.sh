#!/usr/bin/env bash
# The real program over a main store that is there but cannot be read: start-up ends with
# its one line and status 1, before any window, and the store is left as it was.
# Usage: unreadable_start_test.sh QUILLORY
set -u
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
store="$home/.local/share/quillory/bead"
mkdir -p "$store"
touch "$store/kept"
said=$(env -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" "$program" 2>&1 </dev/null)
status=$?
fail() { echo "FAIL: $*"; echo "said: $said (status $status)"; exit 1; }
[ "$status" = 1 ] || fail "status"
[ "$said" = "Quillory could not start: could not read bead" ] || fail "message"
[ -f "$store/kept" ] || fail "the store was touched"
echo "ok: $said"
