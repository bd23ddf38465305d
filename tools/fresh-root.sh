#!/usr/bin/env bash
# Runs the README's commands on a fresh Debian 12, to catch a package the set-up misses (a
# machine that already has them hides it). Makes a minimal bookworm root with debootstrap under
# the build folder, enters it with chroot as a booted machine looks (the root a mount point of
# its own, /proc /sys /dev bound in, a tmpfs on /run, the host's resolv.conf), and runs there,
# from a clone of this repository's HEAD:
#   1. the run command, bash tools/demo.sh, on the packages it installs itself: its first
#      update, then Ctrl+C (tests/e2e/demo_run.sh --quick);
#   2. the test command's set-up: tools/install-deps.sh, configure, build every target, and
#      the sandbox end-to-end tests but the slow ones.
# Every mount goes and the root is removed however it ends; nothing is kept outside the root.
#
# Usage: fresh-root.sh [BUILD_DIR [all|demo|setup]]
#   BUILD_DIR: default build; the root is BUILD_DIR/fresh-root. demo or setup: only that part.
# DEBIAN_MIRROR overrides the mirror (http://deb.debian.org/debian).
set -euo pipefail

die() { echo "fresh-root: $*" >&2; exit 1; }
say() { printf '== fresh root: %s\n' "$*"; }
# Mount points at or under ROOT, deepest and latest first, as /proc/self/mountinfo lists them.
mounts_under() {
  awk -v r="$1" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | tac
}

# ---------------------------------------------------------------- inside a private mount namespace
if [[ ${1:-} == --inside ]]; then
  root=$2 repo=$3 mirror=$4 log=$5 steps=$6
  # shellcheck disable=SC2317  # called by the trap
  unmount_all() {
    local p pid
    # Whatever still runs in the root is ours and must go before its mounts can.
    for p in /proc/[0-9]*; do
      [[ "$(readlink "$p/root" 2>/dev/null)" == "$root" ]] || continue
      pid=${p#/proc/}
      kill -KILL "$pid" 2>/dev/null || true
    done
    sleep 0.5
    for p in $(mounts_under "$root"); do
      umount "$p" 2>/dev/null || umount --lazy "$p" || true
    done
    [[ -z "$(mounts_under "$root")" ]] || echo "fresh-root: could not unmount: $(mounts_under "$root")" >&2
  }
  trap unmount_all EXIT
  trap 'exit 130' INT TERM

  say "debootstrap --variant=minbase bookworm ($mirror)"
  t=$SECONDS
  if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    die "debootstrap failed (log: $log)"
  fi
  say "root made in $((SECONDS - t)) s"

  # As on a booted machine: / is a mount point (unshare --propagation private needs one), /run
  # a tmpfs of its own.
  mount --bind "$root" "$root"
  mount --bind /proc "$root/proc" # this PID namespace's
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=0755,nosuid,nodev fresh-run "$root/run"
  rm -f "$root/etc/resolv.conf"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  # What Debian's installer writes; debootstrap leaves it to the installer.
  [[ -e $root/etc/hosts ]] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

  head=$(git -C "$repo" rev-parse HEAD)
  [[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ]] ||
    say "note: $repo has uncommitted changes; the root checks HEAD ($head) without them"
  git clone -q --no-hardlinks "$repo" "$root/root/corvanix-updater"
  git -C "$root/root/corvanix-updater" checkout -q --detach "$head"

  # A login's clean environment; the commands exactly as the README gives them.
  in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      bash -c "cd /root/corvanix-updater && $1"
  }
  failed=()
  say "1. bash tools/demo.sh (first update, then Ctrl+C)"
  t=$SECONDS
  if [[ $steps == setup ]]; then
    say "1. skipped"
  elif in_root 'bash tests/e2e/demo_run.sh /root/corvanix-updater --quick'; then
    say "1. passed in $((SECONDS - t)) s"
  else
    say "1. FAILED after $((SECONDS - t)) s"
    failed+=("the demo")
  fi

  say "2. install-deps, configure, build every target, sandbox end-to-end tests but the slow ones and the fault campaign"
  t=$SECONDS
  # shellcheck disable=SC2016  # expanded in the root
  if [[ $steps == demo ]]; then
    say "2. skipped"
  elif in_root 'bash tools/install-deps.sh &&
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >build.log 2>&1 &&
    cmake --build build -j"$(nproc)" >>build.log 2>&1 || { tail -n 40 build.log; exit 1; }
    echo "== fresh root: built after $((SECONDS)) s"
    ctest --test-dir build --no-tests=error --output-on-failure -L "^e2e$" -LE "slow|campaign"'; then
    say "2. passed in $((SECONDS - t)) s"
  else
    say "2. FAILED after $((SECONDS - t)) s"
    failed+=("the set-up or the tests")
  fi
  ((${#failed[@]} == 0)) || die "failed: ${failed[*]}"
  exit 0
fi

# ---------------------------------------------------------------- outside
((EUID == 0)) || die "run as root (debootstrap, chroot and mounts need it)"
for tool in debootstrap git chroot unshare awk; do
  command -v "$tool" >/dev/null || die "missing tool: $tool (bash tools/install-deps.sh installs it)"
done
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build=${1:-$repo/build}
mkdir -p "$build"
build=$(cd "$build" && pwd -P)
root=$build/fresh-root
[[ $root =~ ^[A-Za-z0-9/._+-]+$ ]] || die "$root: keep the build folder's path to letters, digits and . _ + -"
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
steps=${2:-all}
[[ $steps =~ ^(all|demo|setup)$ ]] || die "usage: fresh-root.sh [BUILD_DIR [all|demo|setup]]"

remove_root() {
  # Only once nothing is mounted under it: rm must never reach the host's /dev, /proc or /sys.
  [[ -z "$(mounts_under "$root")" ]] || die "mounts remain under $root; left in place: $(mounts_under "$root")"
  rm -rf --one-file-system -- "$root"
}
remove_root # a root left by a run that was killed
began=$SECONDS
# shellcheck disable=SC2317  # called by the trap
finish() {
  local rc=$?
  # unshare passes INT and TERM to its child and waits; killing it kills the whole namespace.
  if [[ -n ${inner:-} ]] && kill -0 "$inner" 2>/dev/null; then
    kill -KILL "$inner"
    wait "$inner" 2>/dev/null || true
  fi
  remove_root
  say "took $((SECONDS - began)) s"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM
# Its own mount and PID namespaces: not one of its mounts can reach the host's, and if this
# script is killed, every process and mount it made goes with it.
unshare --mount --pid --mount-proc --propagation private --fork --kill-child -- \
  bash "$repo/tools/fresh-root.sh" --inside "$root" "$repo" "$mirror" "$build/fresh-root-debootstrap.log" "$steps" &
inner=$!
wait "$inner"
