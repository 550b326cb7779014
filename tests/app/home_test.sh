#!/usr/bin/env bash
# What a run leaves in the home folder (home_test.mjs), with or without XDG_RUNTIME_DIR.
# Needs root: it runs in a private mount and network namespace of its own, as root and
# as a throwaway user.
#   home_test.sh runtime|no-runtime APP XPROBE PROBE_LIB API_BASE CA_BUNDLE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the home test needs root (a namespace of its own, a throwaway user)"
  exit 77
fi
missing=()
for tool in unshare setpriv ip mount node Xvfb wg-quick nft; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] || { echo "FAIL: not installed: ${missing[*]} (tools/setup.sh installs them)" >&2; exit 1; }
exec unshare --mount --net --propagation private \
  node "$here/home_test.mjs" "$1" "$2" "$3" "$4" "$here/../../tools/bed/shim" "$5" "${6:-}"
