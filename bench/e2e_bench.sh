#!/usr/bin/env bash
# The road of one click, timed, on the same bed as the end-to-end test (as root):
#   - click on the bead to the interface "quillory" carrying its 10.66 address, on the
#     first-connect path (new key, grant, join with a fresh ML-KEM key) and on the reuse
#     path (stored key and place, no service call), and to "Tunnel on." on the page;
#   - on the reuse path, wg-quick up's own time in the same run and where the rest goes
#     (click to our shell's start, wg-quick down before up, the state read after, the
#     reply and the page), from the kernel's process events recorded with perf;
#   - the program's memory: PSS from /proc/PID/smaps_rollup over the program and every
#     process below it (WebKit's web and network processes).
# Each round walks away at its end, so the next first connect starts from nothing.
# Namespaces and WireGuard interfaces: run it under `flock /tmp/qy-netns.lock`.
#
#   bench/e2e_bench.sh [ROUNDS]     (default 5; builds build-e2e as the test does)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export QY_BENCH_ROUNDS=${1:-${QY_BENCH_ROUNDS:-5}}
export QY_E2E_SHOTS=${QY_E2E_SHOTS:-/tmp/quillory-e2e-bench-shots}
road=(bash "$here/tests/e2e/road.sh" bench)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
events=(-e sched:sched_process_exec -e sched:sched_process_exit -e sched:sched_process_fork)
if ! command -v perf >/dev/null || ! perf record -q -o "$work/probe.data" "${events[@]}" -a true >/dev/null 2>&1; then
  echo "(no perf with the scheduler's tracepoints here: no breakdown of the reuse path)"
  exec "${road[@]}"
fi
status=0
perf record -q -o "$work/perf.data" "${events[@]}" -a -- "${road[@]}" | tee "$work/road.txt" || status=$?
[ "$status" = 0 ] || exit "$status"
on_page=$(sed -n 's/^click to "Tunnel on." on the page, reuse: *median \([0-9]*\) ms.*/\1/p' "$work/road.txt")
app="${QY_E2E_BUILD:-$here/build-e2e}/app/quillory"
perf script -i "$work/perf.data" -F comm,pid,time,event,trace 2>/dev/null >"$work/events.txt"
python3 "$here/bench/e2e_trace.py" "$work/events.txt" "$app" "$on_page"
