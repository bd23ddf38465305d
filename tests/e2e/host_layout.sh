#!/usr/bin/env bash
# Runs a sandbox scenario as on a booted machine with this tree cloned in root's home: /run and
# /root carry mounts of their own and the tree lies under /root. All of it in a private mount
# namespace, so nothing here touches the host.
#
# Usage: host_layout.sh TREE HOST UPDATER SCENARIO
set -euo pipefail
if [[ ${1:-} != --inside ]]; then
  exec unshare --mount --propagation private -- bash "$0" --inside "$@"
fi
tree=$(cd "$2" && pwd -P) host=$3 updater=$4 scenario=$5
mount -t tmpfs -o mode=0755 host-run /run
mkdir /run/tree
mount --bind "$tree" /run/tree
mount -t tmpfs -o mode=0700 host-root /root
mkdir /root/src
mount --move /run/tree /root/src
[[ $updater != "$tree"/* ]] || updater=/root/src/${updater#"$tree"/}
exec bash /root/src/tests/e2e/sandbox.sh --host "$host" -- \
  bash /root/src/tests/e2e/scenarios.sh "$updater" "$scenario"
