#!/usr/bin/env bash
# Measures one update check of the corvanix updater against what an administrator would script
# (curl + sha256sum) and against what the hardware allows, plus the real binary's peak memory
# and the CPU it spends while it pauses. Everything runs on loopback inside a private network
# namespace; results replace the generated part of docs/performance.md and docs/performance.png.
#
#   bash bench/run.sh          (as root)
#
# Takes about 10 minutes on 2 cores, and a first build. It builds in build-bench/ (or
# BENCH_BUILD_DIR), never in build/. BENCH_REPS (default 7) sets the rounds per size,
# BENCH_SIZES_MIB (default "1 64 512") the sizes; BENCH_KEEP_RESULTS=DIR empties DIR (removing
# whatever it held) and copies the raw figures there; BENCH_BEFORE_BUILD=DIR, the build folder
# of an earlier version configured with -DCORVANIX_BENCH=ON and its check_bench built, times its
# changed checks in the same rounds, to compare the two. BENCH_CONTENDERS="A B ...", names from
# bench/measure.sh, times only those (say updater_signed before_signed before_signed_again, with
# more rounds) and writes only the comparison part of docs/performance.md.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
START=$SECONDS

fail() {
  echo "bench: $*" >&2
  exit 1
}

[[ $EUID == 0 ]] || fail "run as root: it makes namespaces, mounts and listens on port 443"

missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need nginx nginx
need gnuplot gnuplot-nox
need /usr/bin/time time
need curl curl
need openssl openssl
need sha256sum coreutils
need unshare util-linux
need ip iproute2
need cmake cmake
need /usr/bin/python3 python3
need minisign minisign
((${#missing[@]} == 0)) || fail "missing commands; install them with: apt-get install -y ${missing[*]}"

WORKROOT=${TMPDIR:-/tmp}
free_kib=$(df -Pk "$WORKROOT" | awk 'NR == 2 { print $4 }')
# Three copies of every artifact plus two downloads in flight.
((free_kib > 4 * 1024 * 1024)) || fail "need 4 GiB free in $WORKROOT, have $((free_kib / 1024)) MiB"

[[ $(realpath -m "$BUILD") != "$ROOT/build" ]] ||
  fail "BENCH_BUILD_DIR must not be build/: the bench configures its folder with its own settings"

# The bench builds in a folder of its own, with its own settings, so a developer's build/ is
# left exactly as it was (configured or not, with whatever settings and programs it had).
echo "bench: building in $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANIX_BENCH=ON \
  -DCORVANIX_SANITIZE=OFF -DCORVANIX_FUZZ=OFF >/dev/null
cmake --build "$BUILD" -j2 --target corvanix-updater check_bench check_bench_static_cxx >/dev/null

if [[ -n ${BENCH_CONTENDERS:-} ]]; then
  /usr/bin/python3 "$ROOT/bench/report.py" --pairs "$BENCH_CONTENDERS" >/dev/null || exit 1
fi

W=
trap 'if [[ -n $W ]]; then rm -rf "$W"; fi' EXIT
W=$(mktemp -d "$WORKROOT/corvanix-bench.XXXXXX")

unshare --mount --net --propagation private bash "$ROOT/bench/measure.sh" "$W" "$BUILD"
# The raw figures go only where they are asked for; nothing is left behind otherwise. Kept
# before the report, so that a report that fails loses no run.
if [[ -n ${BENCH_KEEP_RESULTS:-} ]]; then
  rm -rf "$BENCH_KEEP_RESULTS"
  cp -r "$W/results" "$BENCH_KEEP_RESULTS"
fi
if [[ -n ${BENCH_CONTENDERS:-} ]]; then
  /usr/bin/python3 "$ROOT/bench/report.py" --comparison "$W/results" "$ROOT/docs"
else
  /usr/bin/python3 "$ROOT/bench/report.py" "$W/results" "$ROOT/docs"
fi
echo "bench: done in $((SECONDS - START)) s; see docs/performance.md" >&2
