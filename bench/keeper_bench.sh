#!/usr/bin/env bash
# What Quillory costs with its window closed, beside the open window: PSS (the whole process
# tree) and CPU (a share of one core over QY_KEEPER_SECONDS, 60) of the open window at rest,
# then of the keeper the window hands over to when it is closed with a reminder pending.
# Under Xvfb with xprobe's window manager, HOME and the runtime folder in a scratch folder.
#   bench/keeper_bench.sh [BUILD_DIR]
# Goals: keeper PSS at most 15 MB (aim 8), CPU at rest at most 0.1 % of a core.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
seconds=${QY_KEEPER_SECONDS:-60}
. "$here/bench/lib.sh"
cmake --build "$build" -j"$(nproc)" --target quillory quillory-keeper xprobe >/dev/null
app=$build/app/quillory xprobe=$build/tests/app/xprobe

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/run" "$work/home"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
bash "$here/tools/bed/xvfb.sh" 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
"$xprobe" wm >"$work/wm.log" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/wm.log" && break; sleep 0.05; done

# PSS (kB) of a tree; CPU ticks of a tree.
pss() { local t=0 p; for p in $(tree "$1"); do t=$((t + $(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0))); done; echo "$t"; }
ticks() { local t=0 p; for p in $(tree "$1"); do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo "$t"; }
measure() {  # NAME PID: CPU over the window of seconds, then PSS
  local t0 t1
  t0=$(ticks "$2"); sleep "$seconds"; t1=$(ticks "$2")
  awk -v name="$1" -v pss="$(pss "$2")" -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" \
    'BEGIN { printf "%-26s PSS %7d kB   CPU %6.3f %% of a core over %d s\n", name, pss, d * 100 / (hz * s), s }'
}

"$app" >"$work/app.log" 2>&1 &
pid=$!
pids+=($pid)
"$xprobe" paint Quillory 300000 >/dev/null
"$app" companion remind me to stretch in 30 minutes >/dev/null
sleep 12
measure "open window (tunnel off)" "$pid"
deadline=$((SECONDS + 30)) next=0
until readlink "/proc/$pid/exe" | grep -q 'quillory-keeper$'; do
  [ $SECONDS -lt $deadline ] || { echo "the keeper did not take over" >&2; exit 1; }
  [ $SECONDS -ge $next ] && { "$xprobe" close Quillory 2>/dev/null || true; next=$((SECONDS + 2)); }
  sleep 0.05
done
sleep 5
measure "keeper, window closed" "$pid"
