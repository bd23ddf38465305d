#!/usr/bin/env bash
# Checks the logrotate snippet: logrotate parses it without complaint, and a rotation renames
# the log, whole and uncompressed (a writer may still be finishing a line in it), and makes no
# new one: the updater makes it at its next line. (update_log_test runs the snippet against
# the updater's own log writer.)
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

# Held open in append mode, as the updater holds it between two lines.
exec 3>>"$live"
echo "2026/01/01 00:00:00 before rotation" >&3
inode=$(stat -c %i "$live")
logrotate -f -s "$work/state" "$work/snippet"
echo "2026/01/01 00:01:00 written on to the open file" >&3
exec 3>&-

failures=0
if [[ -e $live ]]; then
  echo "FAIL: logrotate made a new live log; the updater makes it, or two could make it at once" >&2
  failures=1
fi
rotated=$work/logs/corvanix_update.log.1
if [[ ! -f $rotated ]]; then
  echo "FAIL: no uncompressed rotated log; the directory holds: $(ls "$work/logs")" >&2
  failures=1
elif [[ $(stat -c %i "$rotated") != "$inode" ]]; then
  echo "FAIL: the rotated log is a copy, not the renamed file" >&2
  failures=1
elif [[ $(cat "$rotated") != $'2026/01/01 00:00:00 before rotation\n2026/01/01 00:01:00 written on to the open file' ]]; then
  echo "FAIL: the rotated log holds: $(cat "$rotated")" >&2
  failures=1
fi
((failures == 0)) || exit 1
echo "logrotate OK: renamed to ${rotated##*/}, no new file made"
