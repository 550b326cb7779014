#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
seconds=${1:-20}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQY_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)"
failed=0
for t in build-fuzz/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  if "$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 "$corpus" >"build-fuzz/$name.log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s clean"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "build-fuzz/$name.log"; failed=1
  fi
done
exit $failed
