#!/usr/bin/env bash
# Checks the logrotate snippet: logrotate parses it without complaint, and a rotation
# leaves a writer that never reopens its log writing into the live file.
# Usage: test-logrotate.sh SNIPPET
set -euo pipefail

snippet=$1
log_path=/root/corvanix_update.log

command -v logrotate >/dev/null || { echo "FAIL: logrotate is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$work"' EXIT

echo "== logrotate -d $snippet"
if ! logrotate -d -s "$work/state" "$snippet" >"$work/debug.txt" 2>&1; then
  cat "$work/debug.txt"
  echo "FAIL: logrotate -d rejects the snippet" >&2
  exit 1
fi
cat "$work/debug.txt"
if grep -i '^error' "$work/debug.txt"; then
  echo "FAIL: logrotate complains about the snippet" >&2
  exit 1
fi
grep -qF "rotating pattern: $log_path " "$work/debug.txt" ||
  { echo "FAIL: the snippet does not rotate $log_path" >&2; exit 1; }

# The snippet itself, with only the log's path moved into a scratch directory (0700,
# as logrotate insists on for the directory of a log it rotates).
mkdir -m 0700 "$work/logs"
live=$work/logs/corvanix_update.log
sed "s|^$log_path {|$live {|" "$snippet" >"$work/snippet"
chmod 0644 "$work/snippet"
[[ $(diff "$snippet" "$work/snippet" | grep -c '^[<>]') == 2 ]] ||
  { echo "FAIL: could not retarget the snippet's log path" >&2; exit 1; }

# Held open in append mode and never reopened, as the updater does.
exec 3>>"$live"
echo "2026/01/01 00:00:00 before rotation" >&3
logrotate -f -s "$work/state" "$work/snippet"
echo "2026/01/01 00:01:00 after rotation" >&3
exec 3>&-

failures=0
if [[ $(cat "$live") != "2026/01/01 00:01:00 after rotation" ]]; then
  echo "FAIL: after rotation the live log holds:" >&2
  cat "$live" >&2
  failures=1
fi
rotated=("$work"/logs/corvanix_update.log.1*)
if [[ ! -e ${rotated[0]} ]]; then
  echo "FAIL: no rotated copy; the directory holds: $(ls "$work/logs")" >&2
  failures=1
elif [[ $(zcat -f "${rotated[0]}") != "2026/01/01 00:00:00 before rotation" ]]; then
  echo "FAIL: the rotated copy ${rotated[0]##*/} holds: $(zcat -f "${rotated[0]}")" >&2
  failures=1
fi
((failures == 0)) || exit 1
echo "logrotate OK: rotated to ${rotated[0]##*/}, writer kept writing to the live file"
