#!/usr/bin/env bash
# Measures one update check of the corvanix updater against what an administrator would script
# (curl + sha256sum) and against what the hardware allows, plus the real binary's peak memory
# and the CPU it spends while it pauses. Everything runs on loopback inside a private network
# namespace; results replace the generated part of docs/performance.md and docs/performance.png.
#
#   bash bench/run.sh          (as root)
#
# Takes about 9 minutes on 2 cores. BENCH_REPS (default 7) sets the rounds per size.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build}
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

echo "bench: building in $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANIX_BENCH=ON \
  -DCORVANIX_SANITIZE=OFF -DCORVANIX_FUZZ=OFF >/dev/null
cmake --build "$BUILD" -j2 --target corvanix-updater check_bench check_bench_static_cxx >/dev/null

W=$(mktemp -d "$WORKROOT/corvanix-bench.XXXXXX")
trap 'rm -rf "$W"' EXIT

unshare --mount --net --propagation private bash "$ROOT/bench/measure.sh" "$W" "$BUILD"
/usr/bin/python3 "$ROOT/bench/report.py" "$W/results" "$ROOT/docs"
# The raw figures stay beside the build for a closer look; they are not committed.
rm -rf "$BUILD/bench-results"
cp -r "$W/results" "$BUILD/bench-results"
echo "bench: done in $((SECONDS - START)) s; see docs/performance.md (raw figures in $BUILD/bench-results)" >&2
