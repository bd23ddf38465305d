#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the demo use.
set -euo pipefail
packages=(
  build-essential cmake pkg-config clang clang-tidy libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev libsystemd-dev libgtest-dev libgmock-dev
  python3 openssl tzdata valgrind ca-certificates curl iproute2 util-linux procps
  dpkg-dev lintian file logrotate groff-base man-db mandoc systemd minisign strace
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
