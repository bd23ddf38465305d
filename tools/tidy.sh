#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the product sources, one file per process and
# as many at once as there are cores; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# The tracked sources, listed by git: a tree it cannot list (a tarball) fails here, since a
# check of no file would pass.
listed=$(git ls-files 'src/*.cc') ||
  { echo "clang-tidy: git cannot list the sources; run it in a git clone of the tree" >&2; exit 1; }
mapfile -t sources < <(grep -v -e '_test\.cc$' -e '^$' <<<"$listed" || true)
((${#sources[@]} > 0)) || { echo "clang-tidy: no source to check under src/" >&2; exit 1; }
cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Each file's findings go to a file of their own, so that none interleave.
rc=0
# shellcheck disable=SC2016  # expanded by the inner shell
printf '%s\n' "${sources[@]}" |
  xargs -P"$(nproc)" -I{} sh -c '
    o=$2/$(echo "$1" | tr / _)
    clang-tidy -p build-tidy --quiet "$1" >"$o" 2>&1 || { : >"$o.failed"; exit 1; }' _ {} "$out" ||
  rc=$?
failed=$(find "$out" -name '*.failed' | wc -l)
for f in "$out"/*.failed; do
  [[ -e $f ]] || continue
  cat "${f%.failed}"
done
((rc == 0 && failed == 0)) || { echo "clang-tidy: findings in $failed of ${#sources[@]} files" >&2; exit 1; }
echo "clang-tidy: ${#sources[@]} files clean"
