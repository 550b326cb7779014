#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and real-part tests through CTest,
# the stress figures, the unit tests again under AddressSanitizer and UBSan, the threaded
# tests under ThreadSanitizer, and a short run of each fuzz target.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

bash tools/setup.sh

# Through ccache, so that the end-to-end tests' own build of the program (other service
# address, same flags) reuses this build's objects.
. tools/ccache.sh "$here"

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j"$jobs"

echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600 -LE stress

# On a quiet machine, one at a time, with their figures.
echo "== stress"
ctest --test-dir build -L stress --verbose --timeout 300

echo "== unit tests under ASan and UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQY_SANITIZE=ON -DQY_BUILD_APP=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -L unit --timeout 600

echo "== frame, ticker and bindings under ThreadSanitizer"
tsan_tests="app/app_frame_test app/app_ticker_test app/app_companion_bindings_test
  engine/connection_binding_tests stress/stress_bindings"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQY_TSAN=ON -DQY_BUILD_APP=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target $(for t in $tsan_tests; do basename "$t"; done)
for t in $tsan_tests; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "build-tsan/tests/$t" --gtest_brief=1
done

echo "== fuzz targets"
bash tools/fuzz.sh "${QY_FUZZ_SECONDS:-20}"
