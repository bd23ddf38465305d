#!/usr/bin/env bash
# Measures one update check of the corvanix updater against what an administrator would script
# (curl + sha256sum) and against what the hardware allows, plus the real binary's peak memory
# and the CPU it spends while it pauses. Everything runs on loopback inside a private network
# namespace; results replace the generated part of docs/performance.md and docs/performance.png.
#
#   bash bench/run.sh          (as root)
#
# Takes about 9 minutes on 2 cores. BENCH_REPS (default 7) sets the rounds per size;
# BENCH_KEEP_RESULTS=DIR keeps the raw figures in DIR.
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

# The build folder is the developer's: what the bench switches on in its cache is switched back
# and the bench programs it builds there are removed at the end, however the bench ends.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" 2>/dev/null; }
had_build=no had_cache=no
[[ -e $BUILD ]] && had_build=yes
[[ -f $BUILD/CMakeCache.txt ]] && had_cache=yes
was_bench=$(cached CORVANIX_BENCH)
# Set for the bench's build below; each put back as it was.
restored=()
for var in CMAKE_BUILD_TYPE CORVANIX_SANITIZE CORVANIX_FUZZ; do
  restored+=("-D$var=$(cached "$var")")
done
had_bench_dir=no
[[ -e $BUILD/bench ]] && had_bench_dir=yes
W=
restore() {
  [[ -n $W ]] && rm -rf "$W"
  if [[ $had_cache == yes ]]; then
    cmake -S "$ROOT" -B "$BUILD" -DCORVANIX_BENCH="${was_bench:-OFF}" "${restored[@]}" \
      >/dev/null || true
  fi
  if [[ $had_build == no ]]; then
    rm -rf "$BUILD"
  elif [[ $had_bench_dir == no && ${was_bench:-OFF} != ON ]]; then
    rm -rf "$BUILD/bench"
  fi
}
trap restore EXIT

echo "bench: building in $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANIX_BENCH=ON \
  -DCORVANIX_SANITIZE=OFF -DCORVANIX_FUZZ=OFF >/dev/null
cmake --build "$BUILD" -j2 --target corvanix-updater check_bench check_bench_static_cxx >/dev/null

W=$(mktemp -d "$WORKROOT/corvanix-bench.XXXXXX")

unshare --mount --net --propagation private bash "$ROOT/bench/measure.sh" "$W" "$BUILD"
/usr/bin/python3 "$ROOT/bench/report.py" "$W/results" "$ROOT/docs"
# The raw figures go only where they are asked for; nothing is left behind otherwise.
if [[ -n ${BENCH_KEEP_RESULTS:-} ]]; then
  rm -rf "$BENCH_KEEP_RESULTS"
  cp -r "$W/results" "$BENCH_KEEP_RESULTS"
fi
echo "bench: done in $((SECONDS - START)) s; see docs/performance.md" >&2
