#!/usr/bin/env bash
# The window's two costs, the app beside an empty webview window (one black page, the
# same library and size, and the same WebKit settings the app gives itself), under Xvfb,
# the two taking turns in one run:
#   first paint: from process start until the window shows its black page, seen by
#                polling the window's pixels every 5 ms (xprobe paint);
#   memory:      PSS from /proc/PID/smaps_rollup summed over the process and all its
#                descendants (WebKit's web and network processes), once the page has
#                settled after its first paint.
#
#   bench/window_bench.sh [BUILD_DIR] [RUNS]      (default 5 runs; medians are reported)
# Environment: QY_BENCH_ENV="NAME=VALUE ..." is set for both programs (to try WebKit
# knobs); QY_BENCH_SETTLE seconds between first paint and the memory reading (default 8);
# QY_BENCH_APP another build of the program to measure (an older one, say);
# QY_BENCH_STILL=1 asks both for reduced motion (GTK's gtk-enable-animations off, which
# WebKit hands the page as prefers-reduced-motion), to tell the animations' share.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-5}
settle=${QY_BENCH_SETTLE:-8}
read -r -a knobs <<<"${QY_BENCH_ENV:-}"

app=${QY_BENCH_APP:-$build/app/quillory}
xprobe=$build/tests/app/xprobe
[ -x "$app" ] && [ -x "$xprobe" ] ||
  cmake --build "$build" -j"$(nproc)" --target quillory xprobe >/dev/null
empty=$build/bench/empty_window
mkdir -p "$build/bench"
# shellcheck disable=SC2046
cc -O2 "$here/bench/empty_window.c" -o "$empty" $(pkg-config --cflags --libs webkitgtk-6.0) \
  "$build/webview/libwebview-x64.so" -Wl,-rpath,"$build/webview"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The PIDs of a process and everything below it.
tree() {
  local all=("$1") queue=("$1") p
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do
      all+=("$c")
      queue+=("$c")
    done
  done
  echo "${all[@]}"
}

pss_kb() {
  local total=0 kb
  for p in $(tree "$1"); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# One run of one program: prints "paint_ms pss_kb".
measure() {
  local program=$1 display_file=$work/display.$RANDOM
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$display_file" 2>/dev/null &
  local xvfb=$!
  pids+=($xvfb)
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.05; done
  local display=":$(head -n1 "$display_file")"
  DISPLAY=$display "$xprobe" wm >/dev/null 2>&1 &
  local wm=$!
  pids+=($wm)
  sleep 0.3
  rm -rf "$work/home" && mkdir -p "$work/home"
  if [ "${QY_BENCH_STILL:-0}" = 1 ]; then
    mkdir -p "$work/home/.config/gtk-4.0"
    printf '[Settings]\ngtk-enable-animations=false\n' >"$work/home/.config/gtk-4.0/settings.ini"
  fi
  local start
  start=$(date +%s%3N)
  env "${knobs[@]}" HOME="$work/home" DISPLAY="$display" "$program" >/dev/null 2>&1 &
  local pid=$!
  local painted
  painted=$(DISPLAY=$display "$xprobe" paint Quillory 300000) || painted=""
  sleep "$settle"
  local kb
  kb=$(pss_kb "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  kill "$wm" "$xvfb" 2>/dev/null || true
  wait "$wm" "$xvfb" 2>/dev/null || true
  echo "$((${painted:-0} - start)) $kb"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "window benchmark: $runs runs each, ${settle}s settle${QY_BENCH_ENV:+, with $QY_BENCH_ENV}$([ "${QY_BENCH_STILL:-0}" = 1 ] && echo ", reduced motion")"
: >"$work/app" && : >"$work/empty"
for i in $(seq "$runs"); do
  read -r ap am < <(measure "$app")
  read -r ep em < <(measure "$empty")
  echo "run $i: app ${ap} ms ${am} kB | empty ${ep} ms ${em} kB"
  echo "$ap $am" >>"$work/app"
  echo "$ep $em" >>"$work/empty"
done
ap=$(cut -d' ' -f1 "$work/app" | median)
am=$(cut -d' ' -f2 "$work/app" | median)
ep=$(cut -d' ' -f1 "$work/empty" | median)
em=$(cut -d' ' -f2 "$work/empty" | median)
printf '%-14s %12s %12s\n' "" "first paint" "PSS"
printf '%-14s %9s ms %9s MB\n' "empty window" "$ep" "$((em / 1024))"
printf '%-14s %9s ms %9s MB\n' "quillory" "$ap" "$((am / 1024))"
awk -v ap="$ap" -v ep="$ep" -v am="$am" -v em="$em" \
  'BEGIN { printf "%-14s %12.2f %12.2f   (goal: within 1.05 on both)\n", "ratio", ap / ep, am / em }'
