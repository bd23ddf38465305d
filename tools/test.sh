#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the normal build, its end-to-end
# tests again for a build with another distribution host, the README's commands on a fresh
# Debian 12 root (tools/fresh-root.sh), the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer (less the package tests), bounded fuzzing,
# and clang-tidy.
# Run as root on Debian 12 (bash tools/test.sh). FUZZ_SECONDS sets each fuzz target's time (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)

echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j2

echo "== end-to-end tests of a build for another distribution host, with a port"
cmake -S . -B build-otherhost -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUPDATER_DIST_HOST=updates.corvanix.test:8443
cmake --build build-otherhost -j"$jobs" --target corvanix-updater corvanix-updater-signed
ctest --test-dir build-otherhost --output-on-failure -L e2e -LE slow

echo "== the README's commands on a fresh Debian 12 root (once: it downloads and builds from scratch)"
bash tools/fresh-root.sh build

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANIX_SANITIZE=ON
cmake --build build-asan -j"$jobs"
# Not the package tests: a sanitizer build is no package (it is unfortified on purpose and
# depends on the sanitizer runtimes); the normal build's package is checked above.
ctest --test-dir build-asan --output-on-failure -j2 -LE "slow|package"

echo "== fuzz"
bash tools/fuzz.sh "${FUZZ_SECONDS:-60}"

echo "== clang-tidy"
bash tools/tidy.sh
