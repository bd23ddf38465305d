#!/usr/bin/env bash
# Checks that the manual page renders without warnings and tells a person every
# section and message they need.
# Usage: test-man-page.sh PAGE
set -euo pipefail

page=$1

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for tool in groff man lexgrog mandoc; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== groff -man -Tutf8 -ww -z"
groff -man -Tutf8 -ww -z "$page" >"$work/groff.txt" 2>&1 || fail "groff failed"
[[ -s $work/groff.txt ]] && { cat "$work/groff.txt"; fail "groff warns"; }

echo "== mandoc -Tlint -Wwarning"
mandoc -Tlint -Wwarning "$page" || fail "mandoc finds warnings or errors"

# lexgrog reads the NAME line the way mandb and apropos will.
echo "== lexgrog"
lexgrog "$page" | tee "$work/lexgrog.txt" || fail "lexgrog cannot parse the NAME section"
grep -q ': "corvanix-updater - .' "$work/lexgrog.txt" || fail "the NAME line is not 'corvanix-updater - ...'"

echo "== man -l"
LC_ALL=C.UTF-8 MANWIDTH=200 MAN_KEEP_FORMATTING= man -l "$page" >"$work/page.txt" 2>"$work/man.err" ||
  fail "man -l failed"
[[ -s $work/man.err ]] && { cat "$work/man.err"; fail "man -l prints diagnostics"; }
# Plain text without the overstrikes man uses for bold and underline.
sed 's/.\x08//g' "$work/page.txt" >"$work/plain.txt"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "LOG FORMAT" MESSAGES "EXIT STATUS" FILES \
  ENVIRONMENT BUILDING "SEE ALSO"; do
  grep -qx "$section" "$work/plain.txt" || fail "no $section section"
done
# The fixed parts of every line a person may see, as the page renders them.
while IFS= read -r text; do
  grep -qF -- "$text" "$work/plain.txt" || fail "the page does not show: $text"
done <<'EOF'
Failed to open log file: open /root/corvanix_update.log:
--- Starting corvanix updater [Manual run] ---
--- Starting corvanix updater [Scheduled/Background run] ---
Detected architecture:
Initiating update check...
Check complete. Sleeping for 1 minute until the next check (press Ctrl+C to stop)...
--------------------------------------------------
Local binary is already up to date. No action needed.
Update detected! Local hash:
, Remote hash:
Stopping service:
Binary updated successfully at /usr/bin/corvanix
Starting service:
Error downloading file: Get "
bad status: 404 Not Found
write /usr/bin/corvanix.tmp: no space left on device
statvfs /usr/bin/corvanix.tmp:
": the build is larger than the limit of
bytes (UPDATER_MAX_ARTIFACT_SIZE)
": the build would leave less than
MiB free on /usr/bin
UPDATER_MAX_ARTIFACT_SIZE
corvanix-updater [--help|--version]
corvanix-updater: unexpected argument "
"; see corvanix-updater --help
Error downloading signature:
Error verifying signature:
Signature verified: key
trusted comment has no timestamp and file fields: sign with minisign's default trusted comment (no -t)
trusted comment has a malformed timestamp or file field: sign with minisign's default trusted comment (no -t)
trusted comment names file
, before the installed build (signed at
The installed build has no signed record (
): the new build is judged by its own signature
Warning: failed to keep the installed build's signature:
/var/lib/corvanix-updater/installed.minisig
UPDATER_TRUSTED_KEYS
Error finding services:
Warning: failed to stop
Error replacing binary:
Error setting executable permissions:
Warning: failed to start
Another updater is running a check; waiting for it to end (lock /run/corvanix-updater/lock)...
Stop requested; the installation finishes first (units are started again), then the updater ends
Stop requested; the repair finishes first (units are started again), then the updater ends
Stop requested during the installation; ending after its last start
Stop requested during the repair; ending after its last start
Standard output is closed (broken pipe); the installation finishes first (units are started again), then the updater ends
Standard output is closed (broken pipe); the repair finishes first (units are started again), then the updater ends
Standard output closed (broken pipe) during the installation; ending after its last start
Standard output closed (broken pipe) during the repair; ending after its last start
Warning: the log file is gone from /root/corvanix_update.log and can't be made again (
); writing on to the file already open
); tried again at each check, told again when the cause changes
Got the lock after waiting
Warning: running the check without the lock:
Warning: failed to record the units to be stopped:
An interrupted installation left units stopped; starting them again
Warning: ignoring the record of stopped units:
Warning: failed to remove the record of stopped units:
/run/corvanix-updater/stopped-units
/run/corvanix-updater/lock
YYYY/MM/DD HH:MM:SS
/root/corvanix_update.log
/usr/bin/corvanix.tmp
/lib/systemd/system/corvanix-updater.service
/etc/logrotate.d/corvanix-updater
cmake -DUPDATER_DIST_HOST=updates.example.com ..
https_proxy
HTTPS_PROXY
no_proxy
up to date (sha256 1a2b3c4d
waiting for another updater's check since
starting units an interrupted installation left stopped:
last check failed:
Watchdog timeout (limit 10min)!
WatchdogSec=10min
EOF

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "manual page OK"
