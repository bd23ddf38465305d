#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded time.
# Usage: tools/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCORVANIX_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)"
for target in fuzz/corpus/*/; do
  name=$(basename "$target")
  work=$(mktemp -d)
  cp -r "$target"/. "$work"/
  echo "fuzzing ${name} for ${seconds}s"
  # Regression inputs (the kept corpus) run first; a crash makes libFuzzer exit non-zero.
  "build-fuzz/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/${name}-" "$work" 2>&1 | tail -n 4
  rm -rf "$work"
done
