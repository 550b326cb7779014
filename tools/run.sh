#!/usr/bin/env bash
# Sets up and builds; the window itself is not there yet.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
echo "Built. The app's window is not part of this build yet."
