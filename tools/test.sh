#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and real-part tests through CTest,
# the unit tests again under AddressSanitizer and UBSan, and a short run of each fuzz target.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

bash tools/setup.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

echo "== unit tests under ASan and UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQY_SANITIZE=ON -DQY_BUILD_APP=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -L unit --timeout 600

echo "== fuzz targets"
bash tools/fuzz.sh "${QY_FUZZ_SECONDS:-20}"
