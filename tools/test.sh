#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the normal build, the end-to-end
# tests whose outcome depends on the distribution host again for a build with another host,
# the README's commands on a fresh Debian 12 root (tools/fresh-root.sh, beside the normal
# build's tests), the suite but its slow and package tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, bounded fuzzing and clang-tidy. Each stage's time is printed as
# it ends, and all of them at the end.
# Run as root on Debian 12 (bash tools/test.sh). FUZZ_SECONDS sets each fuzz target's time (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

began=$SECONDS
times=()
stage_name="" stage_began=0
stage() {
  stage_done
  stage_name=$1 stage_began=$SECONDS
  echo "== $1"
}
stage_done() {
  [[ -n $stage_name ]] || return 0
  local took=$((SECONDS - stage_began))
  times+=("$(printf '%5d s  %s' "$took" "$stage_name")")
  echo "== $stage_name: $took s"
  stage_name=""
}
fresh_pid="" fresh_log=""
# shellcheck disable=SC2317  # called by the trap
finish() {
  local rc=$?
  if [[ -n $fresh_pid ]] && kill -0 "$fresh_pid" 2>/dev/null; then
    # fresh-root.sh removes its root and mounts on TERM.
    kill -TERM "$fresh_pid" 2>/dev/null || true
    wait "$fresh_pid" 2>/dev/null || true
  fi
  ((rc == 0)) || stage_done
  echo "== times (wall clock)"
  ((${#times[@]} == 0)) || printf '%s\n' "${times[@]}"
  printf '%5d s  total%s\n' $((SECONDS - began)) "$( ((rc == 0)) || echo ", FAILED")"
  exit "$rc"
}
trap finish EXIT

stage "install the packages"
bash tools/install-deps.sh

stage "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"

# The fresh root shares nothing with the tests here (its own mount and PID namespaces, its
# own root and clone under build/fresh-root), and much of its time goes to downloads while
# most of the tests below wait on timers; niced, so the tests' bounds see the CPU first.
stage "test, and beside it the README's commands on a fresh Debian 12 root"
fresh_log=build/fresh-root.log
nice -n 10 bash tools/fresh-root.sh build >"$fresh_log" 2>&1 &
fresh_pid=$!
ctest_rc=0
ctest --test-dir build --no-tests=error --output-on-failure -j"$jobs" || ctest_rc=$?
fresh_rc=0
wait "$fresh_pid" || fresh_rc=$?
fresh_pid=""
echo "== the fresh root's output ($fresh_log)"
cat "$fresh_log"
((ctest_rc == 0)) || { echo "the normal build's tests failed" >&2; exit 1; }
((fresh_rc == 0)) || { echo "the fresh-root check failed" >&2; exit 1; }

# Only what can tell one host from another: each of these puts the built-in host in a URL, a
# message, a certificate check or a request, and the port in the address it connects to.
#   e2e.first_install     the download from NAME:PORT through its certificate and Host header
#   e2e.signed_builds     the signature's URL, derived from the build's
#   e2e.no_install        download errors quote the URL; a certificate for another name fails
#   e2e.download_faults   each fault's message quotes the URL
#   e2e.command_line      --help and --version name the host and the URL
#   e2e_systemd_update    the same download from the unit, in a real systemd box
# The other end-to-end tests never see the host but through the same download.
stage "end-to-end tests of a build for another distribution host, with a port"
cmake -S . -B build-otherhost -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUPDATER_DIST_HOST=updates.corvanix.test:8443
cmake --build build-otherhost -j"$jobs" --target corvanix-updater corvanix-updater-signed
otherhost='^(e2e\.(first_install|signed_builds|no_install|download_faults|command_line)|e2e_systemd_update)$'
# All six, or a renamed one would drop out of this stage unseen.
listed=$(ctest --test-dir build-otherhost -N -R "$otherhost" | sed -n 's/^Total Tests: //p')
[[ $listed == 6 ]] || { echo "expected the 6 tests above for the other host, found ${listed:-none}" >&2; exit 1; }
ctest --test-dir build-otherhost --no-tests=error --output-on-failure -j"$jobs" -R "$otherhost"

stage "build with AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANIX_SANITIZE=ON
cmake --build build-asan -j"$jobs"
stage "test with AddressSanitizer and UndefinedBehaviorSanitizer"
# Not the slow tests (each waits out real minutes that a sanitizer changes nothing in; the
# demo is one) nor the package tests: a sanitizer build is no package (it is unfortified on
# purpose and depends on the sanitizer runtimes); the normal build's package is checked above.
# Nor the fault campaign: its hundreds of runs fit CI's time only at the normal build's speed.
ctest --test-dir build-asan --no-tests=error --output-on-failure -j"$jobs" -LE "slow|package|campaign"

stage "fuzz"
bash tools/fuzz.sh "${FUZZ_SECONDS:-60}"

stage "clang-tidy"
bash tools/tidy.sh
stage_done
