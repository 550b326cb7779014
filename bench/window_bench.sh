#!/usr/bin/env bash
# The window's two costs, under Xvfb, three windows taking turns in one run:
#   quillory   the app;
#   page       an empty window of the same layer and size as the app's (which draws the
#              star field under the page as the app's does) showing the same page, its calls
#              answered in the page itself (bench/stub_page.py): the app against it is the
#              program's native overhead;
#   empty      the same window with one black page: the page against it is the page's own cost.
# Measured for each:
#   first paint: from process start until the window shows its black page (with the
#                page's stars and bead on it), seen by polling the window's pixels every
#                5 ms (xprobe paint);
#   memory:      PSS from /proc/PID/smaps_rollup summed over the process and all its
#                descendants (WebKit's web and network processes), once the page has
#                settled after its first paint.
#
#   bench/window_bench.sh [BUILD_DIR] [RUNS]      (default 5 runs; medians are reported)
# Environment: QY_BENCH_ENV="NAME=VALUE ..." is set for all three (to try WebKit
# knobs); QY_BENCH_SETTLE seconds between first paint and the memory reading (default 8);
# QY_BENCH_APP another build of the program to measure (an older one, say);
# QY_BENCH_STILL=1 asks all three for reduced motion (GTK's gtk-enable-animations off, which
# WebKit hands the page as prefers-reduced-motion), to tell the animations' share.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/lib.sh"
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-5}
settle=${QY_BENCH_SETTLE:-8}
read -r -a knobs <<<"${QY_BENCH_ENV:-}"

app=${QY_BENCH_APP:-$build/app/quillory}
xprobe=$build/tests/app/xprobe
[ -x "$app" ] && [ -x "$xprobe" ] ||
  cmake --build "$build" -j"$(nproc)" --target quillory xprobe >/dev/null
empty=$build/bench/empty_window
cmake --build "$build" -j"$(nproc)" --target empty_window >/dev/null

work=$(mktemp -d)
python3 "$here/bench/stub_page.py" "$build" off "$work/page.html"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


pss_kb() {
  local total=0 kb
  for p in $(tree "$1"); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# One run of one program (with its arguments): prints "paint_ms pss_kb".
measure() {
  local display_file=$work/display.$RANDOM
  bash "$here/tools/bed/xvfb.sh" 5 -screen 0 1024x768x24 -nolisten tcp 5>"$display_file" 2>/dev/null &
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
  env "${knobs[@]}" HOME="$work/home" DISPLAY="$display" "$@" >/dev/null 2>&1 &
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


echo "window benchmark: $runs runs each, ${settle}s settle${QY_BENCH_ENV:+, with $QY_BENCH_ENV}$([ "${QY_BENCH_STILL:-0}" = 1 ] && echo ", reduced motion")"
: >"$work/app" && : >"$work/page" && : >"$work/empty"
for i in $(seq "$runs"); do
  read -r ap am < <(measure "$app")
  read -r pp pm < <(measure "$empty" "$work/page.html")
  read -r ep em < <(measure "$empty")
  echo "run $i: quillory ${ap} ms ${am} kB | page ${pp} ms ${pm} kB | empty ${ep} ms ${em} kB"
  echo "$ap $am" >>"$work/app"
  echo "$pp $pm" >>"$work/page"
  echo "$ep $em" >>"$work/empty"
done
for w in app page empty; do
  read -r "${w}_paint" < <(cut -d' ' -f1 "$work/$w" | median)
  read -r "${w}_pss" < <(cut -d' ' -f2 "$work/$w" | median)
done
printf '%-26s %12s %12s\n' "" "first paint" "PSS"
printf '%-26s %9s ms %9s MB\n' "empty window, black page" "$empty_paint" "$((empty_pss / 1024))"
printf '%-26s %9s ms %9s MB\n' "empty window, the page" "$page_paint" "$((page_pss / 1024))"
printf '%-26s %9s ms %9s MB\n' "quillory" "$app_paint" "$((app_pss / 1024))"
awk -v ap="$app_paint" -v pp="$page_paint" -v ep="$empty_paint" -v am="$app_pss" -v pm="$page_pss" -v em="$empty_pss" 'BEGIN {
  printf "%-26s %12.2f %12.2f   (the program: goal within 1.03 on both)\n", "quillory / the page", ap / pp, am / pm
  printf "%-26s %12.2f %12.2f   (the page itself)\n", "the page / black page", pp / ep, pm / em
}'
