#!/usr/bin/env bash
# Sets up, builds and opens Quillory's window.
#
# With QY_API_BASE (and, when needed, QY_CA_BUNDLE) set, the program is built against that
# service in build/ and run. Without them the reference service is started and the
# program is built against it in build-demo/:
#   - as root, the service and the app each run in a network namespace of their own (the
#     test bed, tools/bed/bed.sh), so a connect brings a real WireGuard tunnel up there
#     and never touches this machine's own routes or resolver;
#   - otherwise the service listens on loopback, and a connect would ask for
#     administrator rights and change this machine's routes: the script says so.
# With no display, the window runs under Xvfb; a screenshot is saved and its path printed.
# The demo's data folder is build-demo/home, never the real home's.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

bash tools/setup.sh

work=$(mktemp -d /tmp/quillory-run.XXXXXX)
chmod 700 "$work"
pids=()
bed=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  exec 8>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$bed" ] || bash tools/bed/bed.sh down "$bed" || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

json_field() {
  node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"))[process.argv[2]])' "$1" "$2"
}

if [ -n "${QY_API_BASE:-}" ]; then
  build=build
  cmake -S . -B "$build" -DQY_API_BASE="$QY_API_BASE" -DQY_CA_BUNDLE="${QY_CA_BUNDLE:-}" >/dev/null
  cmake --build "$build" -j"$jobs" --target quillory
  run_in=()
  home=${HOME}
else
  build=build-demo
  mkdir -p "$build"
  service=(node tools/refservice/server.js --exit-with-stdin)
  if [ "$(id -u)" -eq 0 ]; then
    bed=demo
    bash tools/bed/bed.sh up "$bed"
    eval "$(bash tools/bed/bed.sh env "$bed")"
    api=https://$BED_SERVICE_ADDR
    ca=$BED_STATE/ca.pem
    service=(ip netns exec "$BED_SVC_NS" "${service[@]}" --listen "$BED_SERVICE_ADDR" --port 443
             --endpoint "$BED_WG_ENDPOINT" --wg-interface "$BED_WG_IF")
    # wg-quick's DNS line goes through the bed's resolvconf shim into the namespace's own
    # file. wg-quick searches a fixed PATH, and the app looks for a resolvconf there too, so
    # the shim is laid over /usr/sbin in the mount namespace ip netns exec makes for the app
    # alone; /run/wireguard is private there as well.
    run_in=(ip netns exec "$BED_HOME_NS" /bin/sh -c
      'mount -t overlay qy-demo-sbin -o lowerdir="$0":/usr/sbin /usr/sbin || exit 97
       mkdir -p /run/wireguard && mount -t tmpfs -o mode=0700 qy-demo-wg /run/wireguard || exit 97
       exec "$@"' "$BED_SHIM" env "BED_RESOLV=$BED_RESOLV")
  else
    api=https://127.0.0.1:47443
    ca=$here/$build/ca.pem
    service+=(--port 47443)
    run_in=()
    echo "Not root: the reference service listens on loopback, and a connect would ask for"
    echo "administrator rights and change this machine's routes. Run as root for the demo in"
    echo "network namespaces of its own."
  fi
  # The service's throw-away CA is copied to a fixed place, so the build can name it.
  exec 8> >(exec "${service[@]}" >"$work/service.json" 2>"$work/service.err")
  for _ in $(seq 150); do [ -s "$work/service.json" ] && break; sleep 0.1; done
  [ -s "$work/service.json" ] || { cat "$work/service.err" >&2; echo "the reference service did not start" >&2; exit 1; }
  install -m 0644 "$(json_field "$work/service.json" ca)" "$ca"
  echo "Reference service at $(json_field "$work/service.json" base) (CA $ca)"
  echo "An account key it knows: $(json_field "$work/service.json" fileKey)"
  cmake -S . -B "$build" -DQY_API_BASE="$api" -DQY_CA_BUNDLE="$ca" >/dev/null
  cmake --build "$build" -j"$jobs" --target quillory
  home=$here/$build/home
  mkdir -p "$home"
  # The demo's own data and runtime folders: never the user's data, and never a Quillory
  # the user has open (the one-instance channel lives in the runtime folder).
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
    export WAYLAND_DISPLAY=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY
  fi
  mkdir -m 700 "$work/run"
  export XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$work/run
fi
app=$here/$build/app/quillory

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # A display of one's own: the window stays until it is closed.
  "${run_in[@]}" env HOME="$home" "$app"
  exit $?
fi

# No display: Xvfb, a picture of the window, then close it.
cmake --build "$build" -j"$jobs" --target xprobe >/dev/null
xprobe=$here/$build/tests/app/xprobe
bash "$here/tools/bed/xvfb.sh" 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
"$xprobe" wm >/dev/null 2>&1 &
pids+=($!)
sleep 0.3
"${run_in[@]}" env HOME="$home" DISPLAY="$DISPLAY" "$app" 2>"$work/app.err" &
app_pid=$!
pids+=($app_pid)
"$xprobe" paint Quillory 300000 >/dev/null || { cat "$work/app.err" >&2; echo "the window never painted" >&2; exit 1; }
sleep "${QY_RUN_SETTLE:-5}"  # the font, the emblem and the first answers of the service
shot=$here/$build/quillory.png
import -window root -crop 440x680+0+0 +repage "$shot"
echo "No display here: the window ran under Xvfb ($DISPLAY). Screenshot: $shot"
for _ in $(seq 10); do
  kill -0 "$app_pid" 2>/dev/null || break
  "$xprobe" close Quillory 2>/dev/null || true
  sleep 2
done
