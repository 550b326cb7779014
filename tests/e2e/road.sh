#!/usr/bin/env bash
# The end-to-end run: builds the program for the test bed, makes the bed (tools/bed/bed.sh),
# starts the reference service with a real WireGuard server side in the service
# namespace, and drives the real window (road.mjs). Everything it made is removed at the
# end, also after a failure or an interruption.
#
#   road.sh [road|bench|manual|cli|midnight|midnight-closed|dead]
#     road    the steps of the test (CTest runs this)
#     midnight  a tunnel left on across a UTC midnight, pings running through it
#     midnight-closed  the same with the window closed: the keeper renews it
#     dead      a tunnel whose server drops the peer: said dead, then renewed
#     bench   click-to-tunnel-up times and memory (bench/e2e_bench.sh)
#     manual  brings everything up and leaves the window to you until it is closed
#     cli     the road driven by the command line, alone and with the window open
#     user    a normal user's tunnel through pkexec, polkit and the helper, kept across a
#             UTC midnight by the keeper with no window
#
# Environment:
#   QY_E2E_BUILD     build folder for the program (default: build-e2e in the checkout)
#   QY_E2E_NO_BUILD  set to 1 to use that folder as it is
#   QY_E2E_SHOTS     where screenshots go (default: the build folder's e2e-shots)
#   QY_E2E_DISPLAY   an X display to show the window on instead of a private Xvfb
#   QY_BENCH_ROUNDS  rounds of the bench (default 5)
set -euo pipefail

mode=${1:-road}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the end-to-end run needs root (network namespaces, WireGuard interfaces);"
  echo "run it as root, as CI does: sudo ctest -R e2e"
  exit 77
fi
missing=()
for tool in ip nsenter wg wg-quick wireguard-go nft Xvfb xdotool import convert node cmake openssl; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAIL: not installed: ${missing[*]} (tools/setup.sh installs them)" >&2
  exit 1
fi

prefix=e2e
api=https://203.0.113.10
ca=/run/quillory-bed/$prefix/ca.pem
place_dns=10.66.4.53  # what joins hand out; strict blocking must replace it with 10.66.4.1
build=${QY_E2E_BUILD:-$src/build-e2e}
shots=${QY_E2E_SHOTS:-$build/e2e-shots}

# The program with the bed's service address and CA fixed at build time; only what the
# run needs is built.
if [ "${QY_E2E_NO_BUILD:-0}" != 1 ]; then
  t0=$SECONDS
  mkdir -p "$build"
  buildlog=$build/e2e-build.log
  # With ccache, the objects that do not depend on the service's address come from the
  # suite's own build (tools/test.sh builds the same way).
  . "$src/tools/ccache.sh" "$src"
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQY_API_BASE="$api" -DQY_CA_BUNDLE="$ca" \
    "${launcher[@]}" >"$buildlog" 2>&1 ||
    { cat "$buildlog" >&2; echo "FAIL: could not configure $build" >&2; exit 1; }
  cmake --build "$build" -j"$(nproc)" --target quillory quillory-keeper quillory-tunnel qy_e2e_probe >>"$buildlog" 2>&1 ||
    { tail -40 "$buildlog" >&2; echo "FAIL: could not build the program" >&2; exit 1; }
  # The app tests' X helper: a minimal window manager and a polite "close". Optional.
  cmake --build "$build" -j"$(nproc)" --target xprobe >>"$buildlog" 2>&1 || true
  echo "built the program in $((SECONDS - t0)) s"
fi
app=$(find "$build/app" -maxdepth 1 -name quillory -type f -perm -u+x | head -n1)
probe=$(find "$build/tests/e2e" -maxdepth 1 -name 'libqy_e2e_probe.so' | head -n1)
[ -n "$app" ] && [ -n "$probe" ] || { echo "FAIL: no program or probe in $build" >&2; exit 1; }
xprobe=$(find "$build/tests/app" -maxdepth 1 -name xprobe -type f -perm -u+x 2>/dev/null | head -n1)

work=$(mktemp -d /tmp/quillory-e2e.XXXXXX)
chmod 700 "$work"
service_dir=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # The service stops when its standard input closes, removing its WireGuard peers.
  exec 8>&- 2>/dev/null || true
  for _ in $(seq 30); do
    [ -z "$service_dir" ] || [ ! -d "$service_dir" ] && break
    sleep 0.1
  done
  bash "$src/tools/bed/bed.sh" down "$prefix" || true
  [ -n "$service_dir" ] && rm -rf "$service_dir"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash "$src/tools/bed/bed.sh" up "$prefix"
eval "$(bash "$src/tools/bed/bed.sh" env "$prefix")"
export BED_HOME_NS BED_SVC_NS BED_HOME_ADDR BED_WG_IF BED_SHIM BED_RESOLV

# The reference service on the service namespace's loopback address, port 443, adding
# every joined client as a peer of the bed's WireGuard server. It lives as long as fd 8.
# Across midnight the service keeps the program's fake clock (road.mjs moves it).
service_clock=()
faketime_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
if [ "$mode" = midnight ] || [ "$mode" = midnight-closed ] || [ "$mode" = user ]; then
  [ -e "$faketime_lib" ] || { echo "FAIL: libfaketime is not installed (faketime)" >&2; exit 1; }
  echo +0 > "$work/clock"
  service_clock=(env LD_PRELOAD="$faketime_lib" FAKETIME_TIMESTAMP_FILE="$work/clock" FAKETIME_CACHE_DURATION=1
    FAKETIME_DONT_FAKE_MONOTONIC=1)
fi
exec 8> >(exec ip netns exec "$BED_SVC_NS" "${service_clock[@]}" node "$src/tools/refservice/server.js" \
  --listen "$BED_SERVICE_ADDR" --port 443 --endpoint "$BED_WG_ENDPOINT" --dns "$place_dns" \
  --wg-interface "$BED_WG_IF" --exit-with-stdin >"$work/service.json" 2>"$work/service.err")
for _ in $(seq 100); do
  [ -s "$work/service.json" ] && break
  sleep 0.1
done
[ -s "$work/service.json" ] || { cat "$work/service.err" >&2; echo "FAIL: the reference service did not start" >&2; exit 1; }
service_dir=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8")).dir)' "$work/service.json")
# The program reads its CA bundle from this fixed path at every request.
install -m 0644 "$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8")).ca)' "$work/service.json")" "$ca"

rm -rf "$shots"
mkdir -p "$shots"
# The machine's cgroup layout, which the run's own namespaces no longer show.
cgroup=$(stat -f -c %T /sys/fs/cgroup 2>/dev/null || true)
[ "$cgroup" != tmpfs ] || cgroup=$cgroup+$(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null || echo none)
QY_E2E_CGROUP=$cgroup QY_E2E_APP=$app QY_E2E_CA=$ca QY_E2E_PROBE=$probe QY_E2E_XPROBE=$xprobe QY_E2E_WORK=$work QY_E2E_SHOTS=$shots \
  QY_E2E_SERVICE=$(cat "$work/service.json") QY_E2E_PLACE_DNS=$place_dns \
  ip netns exec "$BED_SVC_NS" node "$here/road.mjs" "$mode"
