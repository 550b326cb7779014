#!/usr/bin/env bash
# The program and the web view library look for their libraries in the system's folders
# and their own, never in the folder the program is started from: a library left there
# (a download, an unpacked archive) would otherwise run inside the VPN client.
#   library_search.sh PROGRAM
set -euo pipefail
app=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
out=$(LD_DEBUG=libs "$app" --version 2>&1 >/dev/null) || { echo "FAIL: $app --version failed:"; echo "$out" | tail -5; exit 1; }
grep -q 'trying file=/' <<<"$out" || { echo "FAIL: the loader reported no search (LD_DEBUG ignored?)"; exit 1; }
relative=$(sed -n 's/.*trying file=\([^/].*\)$/\1/p' <<<"$out")
if [ -n "$relative" ]; then
  echo "FAIL: $app looked for libraries in the current folder:"
  sort -u <<<"$relative" | head -20
  exit 1
fi
echo "ok: $app looks for no library in the current folder"
