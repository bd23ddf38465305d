#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the product sources; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null
mapfile -t sources < <(git ls-files 'src/*.cc' | grep -v '_test\.cc$')
clang-tidy -p build-tidy --quiet "${sources[@]}"
echo "clang-tidy: ${#sources[@]} files clean"
