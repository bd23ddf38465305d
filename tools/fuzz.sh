#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded time, as many at
# once as there are cores (each target is one process with a work folder of its own).
# Usage: tools/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."

# One target, its output to OUT and its exit status to OUT.rc.
if [[ ${1:-} == --one ]]; then
  name=$2 seconds=$3 out=$4
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp -r "fuzz/corpus/$name"/. "$work"/
  rc=0
  # Regression inputs (the kept corpus) run first; a crash makes libFuzzer exit non-zero.
  "build-fuzz/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/${name}-" "$work" >"$out" 2>&1 || rc=$?
  # A run that tried no input checked nothing.
  if ((rc == 0)) && ! grep -qE '^stat::number_of_executed_units: [1-9]' "$out"; then
    echo "fuzz.sh: $name ran no input" >>"$out"
    rc=1
  fi
  echo "$rc" >"$out.rc"
  exit "$rc"
fi

seconds=${1:-60}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: '$seconds' is not a number of seconds" >&2; exit 2; }
# Every target, each with its kept inputs; none may be left out unseen.
names=()
for source in fuzz/*_fuzz.cc; do
  [[ -e $source ]] || break
  name=$(basename "$source" _fuzz.cc)
  [[ -d fuzz/corpus/$name ]] || { echo "fuzz.sh: $source has no fuzz/corpus/$name" >&2; exit 1; }
  names+=("$name")
done
((${#names[@]} > 0)) || { echo "fuzz.sh: no fuzz target in fuzz/" >&2; exit 1; }
for corpus in fuzz/corpus/*/; do
  [[ -e fuzz/$(basename "$corpus")_fuzz.cc ]] ||
    { echo "fuzz.sh: $corpus belongs to no target in fuzz/" >&2; exit 1; }
done
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCORVANIX_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)"
echo "fuzzing ${names[*]} for ${seconds}s each, $(nproc) at a time"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
printf '%s\n' "${names[@]}" |
  xargs -P"$(nproc)" -I{} bash tools/fuzz.sh --one {} "$seconds" "$logs/{}.log" || true
failed=()
for name in "${names[@]}"; do
  rc=$(cat "$logs/$name.log.rc" 2>/dev/null || echo "never ran")
  echo "== ${name}: exit status ${rc}"
  if [[ $rc == 0 ]]; then
    tail -n 4 "$logs/$name.log"
  else
    cat "$logs/$name.log" 2>/dev/null || true
    failed+=("$name")
  fi
done
((${#failed[@]} == 0)) || { echo "fuzz.sh: failed: ${failed[*]} (inputs: build-fuzz/<target>-*)" >&2; exit 1; }
