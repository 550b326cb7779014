#!/usr/bin/env bash
# The road of one click, timed, on the same bed as the end-to-end test (as root):
#   - click on the bead to the interface "quillory" carrying its 10.66 address, on the
#     first-connect path (new key, grant, join with a fresh ML-KEM key) and on the reuse
#     path (stored key and place, no service call), and to "Tunnel on." on the page;
#   - the program's memory: PSS from /proc/PID/smaps_rollup over the program and every
#     process below it (WebKit's web and network processes).
# Each round walks away at its end, so the next first connect starts from nothing.
#
#   bench/e2e_bench.sh [ROUNDS]     (default 5; builds build-e2e as the test does)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export QY_BENCH_ROUNDS=${1:-${QY_BENCH_ROUNDS:-5}}
export QY_E2E_SHOTS=${QY_E2E_SHOTS:-/tmp/quillory-e2e-bench-shots}
exec bash "$here/tests/e2e/road.sh" bench
