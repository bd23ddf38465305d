#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the demo use; with
# --demo, only what the demo (tools/demo.sh) builds and runs with. The demo's set is part of the
# full one, so the two can never drift apart.
#
# Usage: install-deps.sh [--demo]
set -euo pipefail

# The updater's build, and the demo's run: nginx, the namespace sandbox, the publisher's signer.
demo_packages=(
  build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev libsystemd-dev
  nginx openssl ca-certificates iproute2 util-linux mount minisign
)
# What the tests, the package checks, fuzzing, clang-tidy and the fresh-root check add.
test_packages=(
  clang clang-tidy libclang-rt-14-dev libgtest-dev libgmock-dev
  python3 tzdata valgrind curl procps
  dpkg-dev lintian file logrotate groff-base man-db mandoc systemd
  debootstrap git strace
)

case ${1:-} in
  "") packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  --demo) packages=("${demo_packages[@]}") ;;
  *) echo "usage: install-deps.sh [--demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
echo "install-deps: installing ${missing[*]}"

# Keep the packages' own services (nginx on port 80) from starting, here or in a chroot.
guard=""
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  guard=/usr/sbin/policy-rc.d
  trap 'rm -f "$guard"' EXIT
  printf '#!/bin/sh\nexit 101\n' >"$guard"
  chmod 0755 "$guard"
fi
export DEBIAN_FRONTEND=noninteractive
for attempt in 1 2 3 4 5 6; do
  rc=0
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } || rc=$?
  ((rc == 0)) && exit 0
  ((attempt < 6)) || break
  echo "install-deps: apt-get failed (the package lock may be busy); retrying in 10 s" >&2
  sleep 10
done
echo "install-deps: could not install ${missing[*]}" >&2
exit 1
