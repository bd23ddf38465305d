#!/usr/bin/env bash
# Stages an install of the build tree and checks its systemd unit: the settings the
# daemon relies on, that ExecStart names the installed daemon, and systemd-analyze verify.
# Usage: test-unit.sh CMAKE BUILD_DIR
set -euo pipefail

cmake=$1 build=$2

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage "$cmake" --install "$build" >/dev/null
mapfile -t units < <(find "$stage" -name corvanix-updater.service)
((${#units[@]} == 1)) || die "the install holds ${#units[@]} corvanix-updater.service files"
unit=${units[0]}
echo "== ${unit#"$stage"}"
cat "$unit"

# "Section.Key=Value" for every setting, so a key in the wrong section does not count.
awk '/^\[.*\]$/ { section = substr($0, 2, length($0) - 2); next }
     /^[A-Za-z]/ { print section "." $0 }' "$unit" >"$work/settings"
expect() { grep -qxF "$1" "$work/settings" || fail "the unit lacks $1"; }
expect Unit.Wants=network-online.target
expect Unit.After=network-online.target
expect Service.Type=notify
expect Service.NotifyAccess=main
# Seconds of a systemd time span such as "10min", "600", "5min 30s"; empty if not one.
span_seconds() {
  local total=0 part n unit
  for part in $1; do
    [[ $part =~ ^([0-9]+)(s|sec|m|min|h|hr)?$ ]] || return 0
    n=${BASH_REMATCH[1]} unit=${BASH_REMATCH[2]}
    case $unit in
      m | min) n=$((n * 60)) ;;
      h | hr) n=$((n * 3600)) ;;
    esac
    total=$((total + n))
  done
  echo "$total"
}
# Well above the 90 s a unit's stop may take by default, which the watchdog must sit out.
watchdog=$(span_seconds "$(sed -n 's/^Service\.WatchdogSec=//p' "$work/settings")")
[[ -n $watchdog ]] && ((watchdog >= 300)) ||
  fail "WatchdogSec is '${watchdog}' seconds, expected several minutes"
# Ready before anything that may wait, so systemd's default start timeout is enough; a
# longer one would only hide a start that waits.
if grep -E '^Service\.(TimeoutStartSec|TimeoutSec)=' "$work/settings"; then
  fail "the unit sets its own start timeout"
fi
expect Service.Restart=always
# A stop request reaches the updater alone, which holds it through an installation's last
# start; the systemctl it waits for must not get SIGTERM too.
expect Service.KillMode=mixed
# Room for a few units' stops and starts, each up to its own 90 s default.
stop_timeout=$(span_seconds "$(sed -n 's/^Service\.TimeoutStopSec=//p' "$work/settings")")
[[ -n $stop_timeout ]] && ((stop_timeout >= 600)) ||
  fail "TimeoutStopSec is '${stop_timeout}' seconds, expected at least 10 minutes"
# The package's removal waits as long for a run by hand's check lock.
prerm=$(dirname "${BASH_SOURCE[0]}")/debian/prerm
grep -qE "flock -w ${stop_timeout} " "$prerm" ||
  fail "$prerm does not wait ${stop_timeout} s (TimeoutStopSec) for the check lock"
# Its lock and record of stopped units live there; a restart must not remove them.
expect Service.RuntimeDirectory=corvanix-updater
expect Service.RuntimeDirectoryMode=0700
expect Service.RuntimeDirectoryPreserve=yes
# The installed build's signature, which must outlive a reboot.
expect Service.StateDirectory=corvanix-updater
expect Service.StateDirectoryMode=0700
expect Install.WantedBy=multi-user.target
restart_sec=$(sed -n 's/^Service\.RestartSec=//p' "$work/settings")
[[ $restart_sec =~ ^[0-9]+$ ]] && ((restart_sec >= 1 && restart_sec <= 30)) ||
  fail "RestartSec is '$restart_sec', expected a few seconds"
# The daemon replaces /usr/bin/corvanix and runs systemctl: it must stay root.
if grep -E '^Service\.(User|DynamicUser|Group)=' "$work/settings" | grep -vxF Service.User=root; then
  fail "the unit drops root"
fi

exec_start=$(sed -n 's/^Service\.ExecStart=//p' "$work/settings")
[[ $exec_start == /*/corvanix-updater ]] || die "ExecStart is '$exec_start'"
[[ -x $stage$exec_start && -f $stage$exec_start ]] ||
  fail "ExecStart $exec_start is not where the install put the daemon"

# The set-up installs systemd: without systemd-analyze nothing here is checked, a failure.
command -v systemd-analyze >/dev/null ||
  die "systemd-analyze is not installed (bash tools/install-deps.sh installs it)"
# verify only warns (exit 0) about unknown keys and bad values, so any line naming the
# unit counts as a failure. First make sure it does report such faults here.
verify() {
  local dir=$1 name=$2 out
  out=$(systemd-analyze verify --man=no "$dir/$name" 2>&1) || { echo "$out"; return 1; }
  echo "$out"
  ! grep -qF "$name" <<<"$out"
}
mkdir "$work/probe"
printf '[Service]\nExecStart=/bin/true\nRestart=sometimes\n' >"$work/probe/corvanix-probe.service"
if verify "$work/probe" corvanix-probe.service >/dev/null; then
  die "systemd-analyze verify reports no fault in a broken unit here: it cannot check ours"
fi
printf '[Service]\nExecStart=/bin/true\n' >"$work/probe/corvanix-probe.service"
if ! verify "$work/probe" corvanix-probe.service >/dev/null; then
  die "systemd-analyze verify rejects even a minimal unit here: it cannot check ours"
fi

# The same unit, pointed at the staged daemon since nothing is installed on this system.
mkdir "$work/verify"
sed "s|^ExecStart=.*|ExecStart=$stage$exec_start|" "$unit" >"$work/verify/corvanix-updater.service"
echo "== systemd-analyze verify"
verify "$work/verify" corvanix-updater.service || fail "systemd-analyze verify rejects the unit"

# The sandbox: systemd's own rating of what the service could do if taken over, from 0.0
# (nothing) to 10.0 (anything root may do).
echo "== systemd-analyze security"
security=$(systemd-analyze security --offline=true --no-pager "$work/verify/corvanix-updater.service" 2>&1) ||
  true
grep -E '^(✗|→)' <<<"$security" || true
exposure=$(sed -n 's/^→ Overall exposure level for corvanix-updater\.service: \([0-9]*\.[0-9]\) .*/\1/p' \
  <<<"$security")
if [[ -z $exposure ]]; then
  echo "$security" >&2
  fail "systemd-analyze security printed no exposure level"
elif ((10#${exposure/./} > 22)); then
  fail "the unit's exposure level is $exposure, above 2.2"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "unit OK"
