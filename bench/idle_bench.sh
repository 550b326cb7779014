#!/usr/bin/env bash
# The window at rest: what an open Quillory window costs while nobody touches it, as a
# share of one core, counting the program's whole process tree (the UI process, WebKit's
# web and network processes) and the X server, over QY_IDLE_SECONDS (20) after a settle of
# QY_IDLE_SETTLE (12) seconds from the first paint. Under Xvfb with openbox, 440 by 680.
#
# Set beside it, taking turns in one run:
#   chromium  Debian's Chromium showing the same page (the build's template with its font
#             and emblem, bench/stub_page.py), its calls answered at once by stubs in the page;
#   floor     the program with reduced motion (GTK's gtk-enable-animations off, which WebKit
#             hands the page as prefers-reduced-motion): nothing moves, so nothing is drawn.
#   empty     (only when asked for) the window benchmark's empty window showing the
#             same page as Chromium: the page's cost without the program's native side.
# Each for the tunnel off and on, visible, then minimised (QY_IDLE_SETTLE/2 later).
#
# The tunnel's state is the program's own reading of the system: each window runs in a
# network namespace of its own (unshare, as root), where "on" is a tun interface named
# quillory with a 10.66 address, which is what the program reads as a tunnel that is up;
# no service, no WireGuard. A resolvconf shim is laid over /usr/sbin in the namespace, so
# nothing counts as missing. Chromium gets an empty namespace too.
#
#   bench/idle_bench.sh [BUILD_DIR] [RUNS]      (default 1 run; medians over runs)
# Environment: QY_BENCH_ENV="NAME=VALUE ..." is set for the program (to try WebKit knobs);
# QY_BENCH_APP another build of the program; QY_IDLE_ONLY a space-separated subset of
# "quillory chromium floor empty" and QY_IDLE_STATES of "off on"; QY_IDLE_TEMPLATE another
# page template for chromium and empty (to try a change to the page without a build);
# QY_IDLE_MINIMISED=0 skips the minimised windows.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/lib.sh"
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-1}
settle=${QY_IDLE_SETTLE:-12}
seconds=${QY_IDLE_SECONDS:-20}
only=${QY_IDLE_ONLY:-quillory chromium floor}
states=${QY_IDLE_STATES:-off on}
read -r -a knobs <<<"${QY_BENCH_ENV:-}"

[ "$(id -u)" = 0 ] || { echo "idle_bench.sh: needs root (each window gets a network namespace of its own)" >&2; exit 2; }
for tool in Xvfb openbox xdotool chromium python3 unshare ip; do
  command -v "$tool" >/dev/null || { echo "idle_bench.sh: $tool is missing (tools/setup.sh)" >&2; exit 2; }
done
app=${QY_BENCH_APP:-$build/app/quillory}
xprobe=$build/tests/app/xprobe
[ -x "$app" ] && [ -x "$xprobe" ] ||
  cmake --build "$build" -j"$(nproc)" --target quillory xprobe >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/shim"
printf '#!/bin/sh\nexit 0\n' >"$work/shim/resolvconf"
chmod 755 "$work/shim/resolvconf"
for s in off on; do python3 "$here/bench/stub_page.py" "$build" "$s" "$work/page-$s.html" ${QY_IDLE_TEMPLATE:+"$QY_IDLE_TEMPLATE"}; done
empty=$build/bench/empty_window
if [[ " $only " == *" empty "* ]]; then
  cmake --build "$build" -j"$(nproc)" --target empty_window >/dev/null
fi
hz=$(getconf CLK_TCK)


# "pid ticks" for each PID given: its own CPU time and that of the children it has reaped.
ticks() {
  local p
  for p in "$@"; do
    sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk -v p="$p" '{ print p, $12 + $13 + $14 + $15 }' || true
  done
}

# measure ROOT: the share of one core over the measuring time, as "total main rest x"
# (main: the process started; rest: everything below it; x: the X server).
measure() {
  local root=$1
  # shellcheck disable=SC2046
  ticks $(tree "$root") "$xserver" >"$work/before"
  sleep "$seconds"
  # shellcheck disable=SC2046
  ticks $(tree "$root") "$xserver" >"$work/after"
  awk -v root="$root" -v x="$xserver" -v hz="$hz" -v s="$seconds" '
    NR == FNR { was[$1] = $2; next }
    { d = $2 - ($1 in was ? was[$1] : 0); if ($1 == root) m += d; else if ($1 == x) xs += d; else r += d }
    END { f = 100 / hz / s; printf "%.1f %.1f %.1f %.1f\n", (m + r + xs) * f, m * f, r * f, xs * f }' \
    "$work/before" "$work/after"
}

start_display() {
  rm -f "$work/display"
  bash "$here/tools/bed/xvfb.sh" 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
  xvfb=$!
  pids+=($xvfb)
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  display=":$(head -n1 "$work/display")"
  # The server itself, below the script that started it on a free display.
  xserver=$(pgrep -P "$xvfb" -x Xvfb)
  mkdir -p "$work/wm"
  HOME=$work/wm DISPLAY=$display openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  pids+=($wm)
  for _ in $(seq 200); do DISPLAY=$display "$xprobe" stacking >/dev/null 2>&1 && break; sleep 0.05; done
}

stop_display() {
  kill "$subject" "$wm" "$xvfb" 2>/dev/null || true
  wait "$subject" "$wm" "$xvfb" 2>/dev/null || true
}

# launch WHAT STATE: starts quillory, chromium or floor in its own namespace; sets subject.
launch() {
  local what=$1 state=$2 home=$work/home
  rm -rf "$home" && mkdir -p "$home/run" && chmod 700 "$home/run"
  if [ "$what" = floor ]; then
    mkdir -p "$home/.config/gtk-4.0"
    printf '[Settings]\ngtk-enable-animations=false\n' >"$home/.config/gtk-4.0/settings.ini"
  fi
  if [ "$what" = chromium ]; then
    # The window's outer size is chosen so that the page gets 440 by 680 (see calibrate);
    # --test-type keeps the warning about --no-sandbox (needed as root) off the page.
    unshare --net env HOME="$home" DISPLAY="$display" chromium --no-sandbox --user-data-dir="$home/chromium" \
      --no-first-run --no-default-browser-check --disable-background-networking --disable-component-update \
      --disable-sync --password-store=basic --test-type --enable-logging=stderr --v=0 \
      --window-size="$chromium_size" --app="file://$work/page-$state.html" >/dev/null 2>"$work/chromium.log" &
  elif [ "$what" = empty ]; then
    unshare --net env "${knobs[@]}" HOME="$home" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" \
      "$empty" "$work/page-$state.html" >/dev/null 2>&1 &
  else
    unshare --net --mount sh -c '
      mount -t overlay qy-idle-sbin -o lowerdir="$0":/usr/sbin /usr/sbin || exit 97
      if [ "$1" = on ]; then
        ip tuntap add dev quillory mode tun && ip addr add 10.66.0.2/32 dev quillory && ip link set quillory up || exit 97
      fi
      shift
      exec "$@"' "$work/shim" "$state" \
      env "${knobs[@]}" HOME="$home" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" "$app" >/dev/null 2>&1 &
  fi
  subject=$!
  pids+=($subject)
  local deadline=$((SECONDS + 60))
  until window=$(DISPLAY=$display xdotool search --onlyvisible --name '^Quillory$' 2>/dev/null | head -n1) && [ -n "$window" ]; do
    [ $SECONDS -lt $deadline ] || { echo "idle_bench.sh: $what ($state) never showed its window" >&2; exit 1; }
    sleep 0.1
  done
}

# Chromium's window frame: the page reports its size on the console, and the outer size
# is made larger by the difference.
chromium_size=440,680
calibrate() {
  start_display
  launch chromium off
  local inner=""
  for _ in $(seq 100); do
    inner=$(sed -n 's/.*qy-inner \([0-9]*\)x\([0-9]*\).*/\1 \2/p' "$work/chromium.log" | tail -n1)
    [ -n "$inner" ] && break
    sleep 0.1
  done
  stop_display
  [ -n "$inner" ] || { echo "idle_bench.sh: Chromium did not report its page's size" >&2; exit 1; }
  read -r w h <<<"$inner"
  chromium_size=$((440 + 440 - w)),$((680 + 680 - h))
}
if [[ " $only " == *" chromium "* ]]; then
  # The size report goes in for the calibration only.
  cp "$work/page-off.html" "$work/page-off.plain"
  sed -i 's|<script>"use strict";(() => {|<script>console.log("qy-inner " + innerWidth + "x" + innerHeight);</script>&|' "$work/page-off.html"
  calibrate
  mv "$work/page-off.plain" "$work/page-off.html"
fi

echo "idle benchmark: share of one core over ${seconds}s after ${settle}s settle (the tree + X), $runs run(s)${QY_BENCH_ENV:+, with $QY_BENCH_ENV}"
echo "(load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; other work on the machine slows the frames down)"
for i in $(seq "$runs"); do
  for state in $states; do
    for what in $only; do
      start_display
      launch "$what" "$state"
      sleep "$settle"
      read -r total main rest x < <(measure "$subject")
      echo "$total" >>"$work/$what-$state"
      printf 'run %s tunnel %-3s %-8s %5.1f %% (main %s, below it %s, X %s)' "$i" "$state" "$what" "$total" "$main" "$rest" "$x"
      if [ "${QY_IDLE_MINIMISED:-1}" = 0 ]; then
        echo
        stop_display
        continue
      fi
      DISPLAY=$display xdotool windowminimize "$window"
      sleep "$((settle / 2))"
      read -r total main rest x < <(measure "$subject")
      echo "$total" >>"$work/$what-$state-min"
      printf ' | minimised %5.1f %% (main %s, below it %s, X %s)\n' "$total" "$main" "$rest" "$x"
      stop_display
    done
  done
done

value() { [ -s "$work/$1" ] && median <"$work/$1" || echo "-"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
echo
printf '%-11s %9s %9s %9s %9s %11s %11s %9s\n' "" quillory chromium ratio floor "minimised" "(chromium)" empty
for state in $states; do
  q=$(value "quillory-$state") c=$(value "chromium-$state") f=$(value "floor-$state")
  printf '%-11s %8s%% %8s%% %9s %8s%% %10s%% %10s%% %8s%%\n' "tunnel $state" "$q" "$c" "$(ratio "$q" "$c")" "$f" \
    "$(value "quillory-$state-min")" "$(value "chromium-$state-min")" "$(value "empty-$state")"
done
echo "goals: quillory at most 1.0x chromium (aim 0.5x) in both states; at most 1 % minimised"
