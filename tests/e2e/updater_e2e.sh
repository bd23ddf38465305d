#!/usr/bin/env bash
# End-to-end: the real updater as corvanix-updater.service in a throw-away systemd box,
# fetching from a real HTTPS server on the box's loopback and driving the real systemctl.
#
#   updater_e2e.sh SCENARIO --updater BINARY --dist-host HOST[:PORT] --server HTTPS_SERVER_PY
#
# Scenarios:
#   update         a new build is installed; only the managed units are restarted
#   recheck        the check a minute later finds the build current and touches nothing
#   start-failure  a managed unit refuses to start under the new build; the rest go on
#   restart-mid-install
#                  the updater is killed while an installation waits on a slow stop; the
#                  restarted updater starts the stopped units again and then installs
#   sandbox        the unit's sandbox holds: only its own paths are writable, no capability
#   ready          the unit turns active only once the start lines are logged
#   status         the status line after an install, an up-to-date check, a failed download
#   watchdog-hang  a systemctl stop that never ends gets the updater killed and restarted
#   slow-download  a slow but moving 100 MB download, and the pause, are never killed
#   manual-run     a run by hand beside the active service installs in seconds and leaves
#                  the service running
#   lock-wait      the service waits for another process's lock far past its watchdog, alive
#   slow-recovery  the units a record names start slower than the start timeout: the
#                  service is active at once, starts them, then checks
#   manual-interrupted
#                  a run by hand stopped with Ctrl+C mid-install finishes the installation,
#                  then ends
#   journal-lost   the journal's stream is lost while an installation waits on a slow stop:
#                  the updater goes on, and the log file gets every line
#   stop-mid-install
#                  systemctl stop of the updater during a slow stop: it installs, then ends
#   stop-past-default-timeout
#                  the same, with a unit that takes longer to stop than systemd's default
#                  stop timeout (90 s)
#   package-remove the package (built from this tree) removed during a slow stop: the same
#   package-remove-manual
#                  the package removed while a run by hand waits on a slow stop: its prerm
#                  waits for that run's check, and every unit ends on the new build
#   failed-unit    a unit failed under one build runs again under the next
#
# Needs root (namespaces, cgroup2, mounts). Anything missing is a failure, not a skip.
set -euo pipefail

here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
readonly here
readonly box_tool=$here/container.sh
readonly log_file=/root/corvanix_update.log
readonly installed=/usr/bin/corvanix
readonly updater_unit=corvanix-updater.service
readonly separator=--------------------------------------------------

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

note() { echo "--- $*"; }

# ---------------------------------------------------------------- arguments, preconditions

scenario=${1:-}
shift || true
updater="" dist_host="" server_py="" unit_file=""
while (($#)); do
  case $1 in
    --updater) updater=$2 ;;
    --unit-file) unit_file=$2 ;;
    --dist-host) dist_host=$2 ;;
    --server) server_py=$2 ;;
    *) fail "unknown argument $1" ;;
  esac
  shift 2
done
case $scenario in
  update | recheck | start-failure | restart-mid-install | sandbox | ready | status | watchdog-hang | \
    slow-download | manual-run | lock-wait | slow-recovery | manual-interrupted | \
    stop-mid-install | stop-past-default-timeout | package-remove | package-remove-manual | \
    journal-lost | \
    failed-unit) ;;
  *) fail "unknown scenario '$scenario' (update, recheck, start-failure, restart-mid-install, sandbox, ready, status, watchdog-hang, slow-download, manual-run, lock-wait, slow-recovery, manual-interrupted, stop-mid-install, stop-past-default-timeout, journal-lost, package-remove, package-remove-manual, failed-unit)" ;;
esac
[[ -x $updater ]] || fail "--updater: '$updater' is not an executable"
[[ -f $server_py ]] || fail "--server: '$server_py' not found"
[[ -n $dist_host ]] || fail "--dist-host is required"
[[ -f $unit_file ]] || fail "--unit-file: the shipped unit '$unit_file' not found"
# The binary goes where the shipped unit starts it, whatever the build's install prefix.
updater_path=$(sed -n 's/^ExecStart=//p' "$unit_file")
[[ $updater_path == /*/corvanix-updater ]] ||
  fail "--unit-file: '$unit_file' does not start a corvanix-updater by its full path"
((EUID == 0)) || fail "must run as root: the box needs namespaces, mounts and cgroup2"
for tool in openssl sha256sum dpkg unshare nsenter; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[[ -x /usr/bin/python3 ]] || fail "/usr/bin/python3 is not installed (the box's HTTPS server)"
[[ -x /usr/bin/curl ]] || fail "/usr/bin/curl is not installed (checks the box's HTTPS server)"

dist_name=${dist_host%%:*}
dist_port=443
[[ $dist_host == *:* ]] && dist_port=${dist_host##*:}
arch=$(dpkg --print-architecture)
readonly dist_name dist_port arch
readonly artifact_path=/files/corvanix/corvanix_$arch

work=$(mktemp -d /tmp/corvanix-e2e.XXXXXX)
readonly work state=$work/box

box() { bash "$box_tool" "$@"; }
inside() { box run "$state" -- "$@"; }

diagnostics() {
  echo "=== $log_file"
  inside timeout 5 cat "$log_file" || true
  echo "=== journal of $updater_unit"
  inside journalctl --no-pager -u "$updater_unit" || true
  echo "=== units"
  inside systemctl list-units --type=service --all --no-pager --no-legend || true
  echo "=== journal of distserver.service"
  inside journalctl --no-pager -u distserver.service || true
}

finish() {
  local rc=$?
  trap - EXIT
  if [[ -f $state/pid1 ]]; then
    ((rc == 0)) || diagnostics >&2
    box shutdown "$state" || rc=1
  fi
  rm -rf --one-file-system "$work"
  if ((rc == 0)); then
    echo "PASS: $scenario"
  else
    echo "FAIL: $scenario (exit $rc)" >&2
  fi
  exit "$rc"
}
trap finish EXIT

# Polls `cmd...` until it succeeds or `timeout` seconds pass.
wait_for() {
  local timeout=$1 what=$2
  shift 2
  local deadline=$((SECONDS + timeout))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "timed out after ${timeout}s waiting for $what"
    sleep 0.2
  done
}

expect_eq() {
  [[ $1 == "$2" ]] || fail "$3: expected '$2', got '$1'"
}

# ---------------------------------------------------------------- the pieces

make_certificates() {
  local d=$work/pki
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$d/ca.key" -out "$d/ca.pem" -days 2 -subj "/CN=corvanix e2e test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$d/server.key" -out "$d/server.csr" -subj "/CN=$dist_name" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$dist_name" >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -out "$d/server.pem" -days 2 -extfile "$d/server.ext" 2>/dev/null
}

# A stand-in for the managed program: it reports which build it is and its PID under
# /run/corvanix-demo/<instance>, then idles. `preflight` answers with `preflight_status`.
make_build() {
  local out=$1 build=$2 preflight_status=$3
  cat >"$out" <<EOF
#!/bin/sh
# corvanix demo, build $build
if [ "\$1" = preflight ]; then exit $preflight_status; fi
mkdir -p /run/corvanix-demo
echo "$build \$\$" >"/run/corvanix-demo/\$1"
exec sleep infinity
EOF
}

# unit NAME EXEC_START [EXTRA SERVICE LINES...]
unit() {
  local name=$1 exec_start=$2
  shift 2
  local f=$work/$name
  {
    echo "[Unit]"
    echo "Description=e2e $name"
    echo "[Service]"
    echo "ExecStart=$exec_start"
    local line
    for line in "$@"; do echo "$line"; done
    echo "[Install]"
    echo "WantedBy=multi-user.target"
  } >"$f"
  box copy-in "$state" "$f" "/etc/systemd/system/$name"
}

start_dist_server() {
  local d=$work/pki
  box copy-in "$state" "$d/ca.pem" /etc/ssl/certs/ca-certificates.crt
  box copy-in "$state" "$d/server.pem" /etc/e2e-dist/server.pem
  box copy-in "$state" "$d/server.key" /etc/e2e-dist/server.key 0600
  box copy-in "$state" "$server_py" /usr/local/lib/e2e-dist/https_server.py 0755
  inside sh -c "echo '127.0.0.1 $dist_name' >>/etc/hosts"
  # Its name must not contain the word the updater looks for.
  unit distserver.service "/usr/bin/python3 /usr/local/lib/e2e-dist/https_server.py \
--cert /etc/e2e-dist/server.pem --key /etc/e2e-dist/server.key --host 127.0.0.1 \
--port $dist_port --root /srv/dist --log /run/dist-requests.log"
  inside systemctl daemon-reload
  inside systemctl start distserver.service
  # Through the box's own name lookup and CA bundle, as the updater will connect.
  wait_for 20 "the HTTPS server at https://$dist_host/" \
    inside curl -sS -o /dev/null "https://$dist_host/"
}

publish() { box copy-in "$state" "$1" "/srv/dist$artifact_path" 0644; }

main_pid() { inside systemctl show -p MainPID --value "$1"; }
prop() { inside systemctl show -p "$2" --value "$1"; }

report_is() {
  local got
  got=$(inside cat "/run/corvanix-demo/$1" 2>/dev/null) || return 1
  [[ $got == "$2" ]]
}

service_first_fields() {
  inside systemctl list-units --type=service --all --no-pager --no-legend | awk '{print $1}'
}

# The messages of the update log, each line checked for its "YYYY/MM/DD HH:MM:SS " stamp.
log_messages() {
  local line
  while IFS= read -r line; do
    [[ $line =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ (.*)$ ]] ||
      fail "log line without a time stamp: '$line'"
    printf '%s\n' "${BASH_REMATCH[1]}"
  done < <(inside cat "$log_file")
}

separators_logged() {
  local n
  n=$(inside cat "$log_file" 2>/dev/null | grep -c " $separator\$") || true
  ((n >= $1))
}

expect_lines() {
  local what=$1
  shift
  local expected actual
  expected=$(printf '%s\n' "$@")
  actual=$(cat)
  if [[ $actual != "$expected" ]]; then
    echo "$what differs (- expected, + actual):" >&2
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    fail "$what"
  fi
}

# Every line the updater wrote to its log went to its standard output too (the journal).
expect_journal_matches_log() {
  local pid=$1
  local journal
  journal=$(inside journalctl --no-pager -o cat "_PID=$pid")
  inside cat "$log_file" | expect_lines "journal of the updater (its standard output)" \
    "$journal"
}

# ---------------------------------------------------------------- common setup

# Boots the box with the managed units given, v1 installed, v2 published, and the updater
# running. Sets old_hash, new_hash, updater_pid and pid_before[unit]. A scenario may set
# updater_settings (lines for the updater's [Service]), v2_padding (bytes added to v2),
# published=v1 (v1 published, so the first check finds it current) and start_updater=no (set
# up and enabled, but not started).
declare -A pid_before
slow_stop_unit=""   # a managed unit whose stop takes slow_stop_seconds
slow_stop_seconds=4
slow_start_unit=""  # a managed unit whose start takes 8 seconds
updater_settings=()
v2_padding=0
published=v2
start_updater=yes
setup() {
  local preflight_v2=$1
  shift
  local managed=("$@")

  note "boot"
  make_certificates
  box boot "$state" --owner $$ --scratch "$work" >/dev/null
  start_dist_server

  make_build "$work/v1" v1 0
  make_build "$work/v2" v2 "$preflight_v2"
  # One comment line after the script's exec, never read by the shell.
  ((v2_padding == 0)) || head -c "$v2_padding" /dev/zero | tr '\0' '#' >>"$work/v2"
  old_hash=$(sha256sum <"$work/v1" | cut -d' ' -f1)
  new_hash=$(sha256sum <"$work/v2" | cut -d' ' -f1)
  box copy-in "$state" "$work/v1" "$installed" 0755
  publish "$work/$published"

  note "units"
  local u
  for u in "${managed[@]}"; do
    local instance=${u%.service}
    case $u in
      corvanix-b.service) unit "$u" "$installed $instance" "ExecStartPre=$installed preflight" ;;
      "$slow_stop_unit")
        unit "$u" "$installed $instance" "ExecStop=/bin/sleep $slow_stop_seconds" \
          "TimeoutStopSec=$((slow_stop_seconds + 60))"
        ;;
      "$slow_start_unit") unit "$u" "$installed $instance" "ExecStartPre=/bin/sleep 8" ;;
      # Its stop never ends until the test creates /run/release-hang.
      corvanix-hang.service)
        unit "$u" "$installed $instance" "TimeoutStopSec=infinity" \
          "ExecStop=/bin/sh -c 'while [ ! -e /run/release-hang ]; do sleep 0.2; done'"
        ;;
      *) unit "$u" "$installed $instance" ;;
    esac
  done
  unit other.service "/bin/sleep infinity"
  # Running, then masked by the administrator: listed behind the marker as "masked", and
  # never to be stopped or started by the updater. Its file lies where a package puts it, so
  # the mask in /etc hides it.
  box copy-in "$state" "$work/other.service" /lib/systemd/system/corvanix-masked.service
  inside systemctl daemon-reload
  inside systemctl enable --quiet --now "${managed[@]}" other.service
  inside systemctl start corvanix-masked.service
  inside systemctl mask --quiet corvanix-masked.service
  inside systemctl daemon-reload
  for u in "${managed[@]}"; do
    wait_for 20 "$u to report build v1" report_is "${u%.service}" "v1 $(main_pid "$u")"
    pid_before[$u]=$(main_pid "$u")
  done
  pid_before[other.service]=$(main_pid other.service)
  pid_before[corvanix-masked.service]=$(main_pid corvanix-masked.service)

  # The situation the updater must cope with, as it will see it.
  local masked_line
  masked_line=$(inside systemctl list-units --type=service --all --no-pager --no-legend |
    grep ' corvanix-masked\.service ' | tr -s ' ' || true)
  [[ $masked_line == "● corvanix-masked.service masked active running "* ]] ||
    fail "the masked unit is not listed, running, behind the ● marker: '$masked_line'"

  note "updater"
  box copy-in "$state" "$updater" "$updater_path" 0755
  # A sanitizer build keeps its settings: the unit would otherwise start it without them.
  local env=() var
  for var in ASAN_OPTIONS UBSAN_OPTIONS; do
    [[ -z ${!var:-} ]] || env+=("Environment=$var=${!var}")
  done
  env+=("${updater_settings[@]}")
  # The very unit the package ships; a drop-in only passes the sanitizer settings and the
  # scenario's own settings on.
  box copy-in "$state" "$unit_file" "/lib/systemd/system/$updater_unit" 0644
  if ((${#env[@]})); then
    printf '[Service]\n' >"$work/env.conf"
    printf '%s\n' "${env[@]}" >>"$work/env.conf"
    inside mkdir -p "/etc/systemd/system/$updater_unit.d"
    box copy-in "$state" "$work/env.conf" "/etc/systemd/system/$updater_unit.d/env.conf" 0644
  fi
  inside systemctl daemon-reload
  # What the updater should pick from the listing: the managed units, in listing order.
  # Read before it starts: its first check may fail a unit, which then lists behind "●".
  local want
  want=$(service_first_fields | grep corvanix | grep '\.service$' | grep -vx "$updater_unit" || true)
  expect_eq "$(printf '%s\n' "$want" | tr '\n' ' ')" "$(printf '%s ' "${managed[@]}")" \
    "managed units in listing order"
  if [[ $start_updater != yes ]]; then
    inside systemctl enable --quiet "$updater_unit"
    return 0
  fi
  inside systemctl enable --quiet --now "$updater_unit"
  updater_pid=$(main_pid "$updater_unit")
  [[ $updater_pid != 0 ]] || fail "$updater_unit did not start"
}

wait_first_check() {
  note "first check"
  wait_for 60 "the first check to complete" separators_logged 1
}

expect_updated_binary() {
  expect_eq "$(inside sha256sum "$installed" | cut -d' ' -f1)" "$new_hash" "hash of $installed"
  expect_eq "$(inside stat -c %a "$installed")" 755 "mode of $installed"
  inside test ! -e "$installed.tmp" || fail "$installed.tmp left behind"
}

expect_restarted_on_v2() {
  local u pid
  for u in "$@"; do
    wait_for 20 "$u to run again" inside systemctl is-active --quiet "$u"
    pid=$(main_pid "$u")
    [[ $pid != "${pid_before[$u]}" ]] || fail "$u kept PID $pid: it was not restarted"
    wait_for 20 "$u to report build v2 as PID $pid" report_is "${u%.service}" "v2 $pid"
  done
}

expect_untouched() {
  expect_eq "$(main_pid other.service)" "${pid_before[other.service]}" "PID of other.service"
  expect_eq "$(prop other.service NRestarts)" 0 "restarts of other.service"
  expect_eq "$(main_pid corvanix-masked.service)" "${pid_before[corvanix-masked.service]}" \
    "PID of the masked corvanix-masked.service"
}

expect_updater_kept_running() {
  expect_eq "$(prop "$updater_unit" ActiveState)" active "state of $updater_unit"
  expect_eq "$(main_pid "$updater_unit")" "$updater_pid" "PID of $updater_unit"
  expect_eq "$(prop "$updater_unit" NRestarts)" 0 "restarts of $updater_unit"
}

first_check_lines() {
  printf '%s\n' \
    "--- Starting corvanix updater [Scheduled/Background run] ---" \
    "Detected architecture: $arch" \
    "Initiating update check..." \
    "Update detected! Local hash: $old_hash, Remote hash: $new_hash"
}

check_end_lines() {
  printf '%s\n' \
    "Check complete. Sleeping for 1 minute until the next check (press Ctrl+C to stop)..." \
    "$separator"
}

# ---------------------------------------------------------------- scenarios

# Both managed units are stopped, the binary replaced, both started on the new build. The
# unmanaged unit, the masked one behind its marker, and the updater's own unit stay as they
# were.
scenario_update() {
  local managed=(corvanix-a.service my-corvanix-worker.service)
  setup 0 "${managed[@]}"
  wait_first_check

  local expected=()
  mapfile -t expected < <(first_check_lines)
  expected+=("Stopping service: corvanix-a.service" "Stopping service: my-corvanix-worker.service"
    "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service" "Starting service: my-corvanix-worker.service")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | expect_lines "update log" "${expected[@]}"

  expect_updated_binary
  expect_restarted_on_v2 "${managed[@]}"
  expect_untouched
  expect_updater_kept_running
  expect_journal_matches_log "$updater_pid"
  expect_eq "$(inside grep -c "GET $artifact_path" /run/dist-requests.log)" 1 "downloads"
}

# A minute after the update the next check finds the build current and leaves every unit
# alone.
scenario_recheck() {
  local managed=(corvanix-a.service my-corvanix-worker.service)
  setup 0 "${managed[@]}"
  wait_first_check
  expect_updated_binary
  expect_restarted_on_v2 "${managed[@]}"
  local u
  for u in "${managed[@]}"; do pid_before[$u]=$(main_pid "$u"); done
  local first
  first=$(log_messages)

  note "second check (a minute later)"
  wait_for 90 "the second check to complete" separators_logged 2

  local expected=()
  mapfile -t expected <<<"$first"
  expected+=("Initiating update check..."
    "Local binary is already up to date. No action needed.")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | expect_lines "update log" "${expected[@]}"

  # The pause is the real minute, counted from the end of the first check.
  local stamps t_end t_next
  stamps=$(inside cat "$log_file" | grep -E ' (Check complete\.|Initiating update check)' |
    sed -n '2,3p' | cut -c1-19)
  t_end=$(date -d "$(sed -n 1p <<<"$stamps" | tr / -)" +%s)
  t_next=$(date -d "$(sed -n 2p <<<"$stamps" | tr / -)" +%s)
  (((t_next - t_end) >= 59 && (t_next - t_end) <= 62)) ||
    fail "the pause between checks was $((t_next - t_end))s, not a minute"

  for u in "${managed[@]}"; do
    expect_eq "$(main_pid "$u")" "${pid_before[$u]}" "PID of $u after the second check"
  done
  expect_untouched
  expect_updater_kept_running
  expect_updated_binary
  expect_eq "$(inside grep -c "GET $artifact_path" /run/dist-requests.log)" 2 "downloads"
}

# corvanix-b.service has a start-up check that the new build fails: its start is reported
# with systemctl's own exit status, and the units after it are still started.
scenario_start_failure() {
  local managed=(corvanix-a.service corvanix-b.service my-corvanix-worker.service)
  setup 1 "${managed[@]}"
  wait_first_check
  expect_updated_binary

  # What systemctl itself answers for that start, now that the new build is installed.
  local status=0
  inside systemctl start corvanix-b.service 2>/dev/null || status=$?
  ((status != 0)) || fail "starting corvanix-b.service under the new build succeeded"

  local expected=()
  mapfile -t expected < <(first_check_lines)
  expected+=("Stopping service: corvanix-a.service" "Stopping service: corvanix-b.service"
    "Stopping service: my-corvanix-worker.service"
    "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service" "Starting service: corvanix-b.service"
    "Warning: failed to start corvanix-b.service: exit status $status"
    "Starting service: my-corvanix-worker.service")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | expect_lines "update log" "${expected[@]}"

  expect_restarted_on_v2 corvanix-a.service my-corvanix-worker.service
  inside systemctl is-active --quiet corvanix-b.service && fail "corvanix-b.service is running"
  expect_untouched
  expect_updater_kept_running
}

# The updater is killed (SIGKILL, as the stop timeout or the OOM killer does) while the
# installation waits on a slow stop, before the new build is in place, and systemd restarts
# it. The restarted updater's first check
# starts the units the installation had stopped, then installs the new build the usual way:
# every managed unit ends up running it.
scenario_restart_mid_install() {
  local managed=(corvanix-a.service my-corvanix-worker.service)
  slow_stop_unit=corvanix-a.service
  setup 0 "${managed[@]}"
  note "SIGKILL while corvanix-a.service stops"
  wait_for 60 "the first stop" sh -c "bash '$box_tool' run '$state' -- cat '$log_file' |
    grep -q 'Stopping service: corvanix-a.service'"
  sleep 1
  inside test -s /run/corvanix-updater/stopped-units ||
    fail "no record of the stopped units during the installation"
  inside systemctl kill --signal=SIGKILL "$updater_unit"
  local restarted_pid
  # shellcheck disable=SC2317  # called through wait_for
  restarted() {
    restarted_pid=$(main_pid "$updater_unit")
    [[ $restarted_pid != "$updater_pid" && $restarted_pid != 0 ]]
  }
  wait_for 30 "$updater_unit to be restarted" restarted
  restarted_pid=$(main_pid "$updater_unit")
  wait_for 90 "the restarted updater's first check" separators_logged 1

  local expected=()
  mapfile -t expected < <(first_check_lines)
  expected+=("Stopping service: corvanix-a.service"
    "--- Starting corvanix updater [Scheduled/Background run] ---"
    "Detected architecture: $arch"
    "Initiating update check..."
    "An interrupted installation left units stopped; starting them again"
    "Starting service: corvanix-a.service" "Starting service: my-corvanix-worker.service"
    "Update detected! Local hash: $old_hash, Remote hash: $new_hash"
    "Stopping service: corvanix-a.service" "Stopping service: my-corvanix-worker.service"
    "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service" "Starting service: my-corvanix-worker.service")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | expect_lines "update log" "${expected[@]}"

  expect_updated_binary
  expect_restarted_on_v2 "${managed[@]}"
  expect_untouched
  inside test ! -e /run/corvanix-updater/stopped-units || fail "the record is left behind"
  expect_eq "$(prop "$updater_unit" ActiveState)" active "state of $updater_unit"
  expect_eq "$(main_pid "$updater_unit")" "$restarted_pid" "PID of $updater_unit"
}

# The running updater, seen from inside its own mount namespace and through /proc: it writes
# where its job needs (its own folder under /var/lib, not the rest of /var/lib) and nowhere
# else, and it holds no capability. The update it does first shows the same sandbox lets the
# whole job through.
scenario_sandbox() {
  local managed=(corvanix-a.service)
  setup 0 "${managed[@]}"
  wait_first_check
  expect_updated_binary
  expect_restarted_on_v2 "${managed[@]}"

  # As the updater's process sees the file system; a write fails or succeeds by the mounts.
  in_updater_mounts() { inside nsenter -t "$updater_pid" -m -- "$@"; }
  local path out
  for path in /usr/bin /root /run/corvanix-updater /var/lib/corvanix-updater; do
    in_updater_mounts sh -c "touch '$path/corvanix-probe' && rm '$path/corvanix-probe'" ||
      fail "the updater cannot write in $path"
  done
  for path in /etc /usr/lib /usr/sbin /var/lib /run; do
    if out=$(in_updater_mounts sh -c "touch '$path/corvanix-probe'" 2>&1); then
      fail "the updater can write $path/corvanix-probe"
    fi
    [[ $out == *"Read-only file system"* ]] ||
      fail "writing $path/corvanix-probe failed otherwise than by the read-only mount: $out"
    inside test ! -e "$path/corvanix-probe" || fail "$path/corvanix-probe was written"
  done
  # Its /home and /tmp are empty folders of its own: what lands there reaches no one.
  for path in /home /tmp; do
    inside touch "$path/corvanix-outside"
    in_updater_mounts test ! -e "$path/corvanix-outside" || fail "the updater sees the real $path"
    in_updater_mounts touch "$path/corvanix-probe" || true
    inside test ! -e "$path/corvanix-probe" || fail "the updater wrote the real $path"
  done
  # The box's own view is unchanged: the same paths stay writable outside the unit.
  inside sh -c 'touch /etc/corvanix-probe && rm /etc/corvanix-probe' ||
    fail "the box itself cannot write /etc: the probe above proves nothing"

  # What the kernel enforces for the process itself.
  local status
  status=$(inside cat "/proc/$updater_pid/status")
  local field want
  for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    want="$field:"$'\t'0000000000000000
    grep -qxF "$want" <<<"$status" || fail "$field of the updater: $(grep "^$field:" <<<"$status")"
  done
  grep -qxF "NoNewPrivs:"$'\t'1 <<<"$status" || fail "the updater may gain privileges"
  grep -qxF "Seccomp:"$'\t'2 <<<"$status" || fail "the updater runs without a system call filter"
  # Started with SIGPIPE ignored (IgnoreSIGPIPE= left at its default): a lost journal stream
  # fails its writes, and the log file still gets every line.
  local ignored
  ignored=$(awk '$1 == "SigIgn:" { print $2 }' <<<"$status")
  (((16#$ignored >> 12) & 1)) || fail "SIGPIPE is not ignored in the updater: SigIgn $ignored"

  # What it makes is root's alone, and its record folder too.
  expect_eq "$(inside stat -c %a "$log_file")" 600 "mode of $log_file"
  expect_eq "$(inside stat -c %a /run/corvanix-updater)" 700 "mode of /run/corvanix-updater"
  # The folder that keeps the installed build's signature across reboots is made for it, and
  # is root's alone too.
  expect_eq "$(inside stat -c %a /var/lib/corvanix-updater)" 700 "mode of /var/lib/corvanix-updater"
  expect_updater_kept_running
}

# ---------------------------------------------------------------- the service manager's view

status_text() { prop "$updater_unit" StatusText; }

log_has() { inside grep -qF " $1" "$log_file"; }

# "HH:MM:SS" plus `secs` seconds, across midnight.
clock_plus() {
  local h m s
  IFS=: read -r h m s <<<"$1"
  local t=$(((10#$h * 3600 + 10#$m * 60 + 10#$s + $2 + 86400) % 86400))
  printf '%02d:%02d:%02d\n' $((t / 3600)) $((t / 60 % 60)) $((t % 60))
}

# The status line once check `n` has ended: `what`, then "checked T, next T+60" joined by
# `sep`, where T is when the check ended (the second of its "Check complete." line, or the
# one before).
expect_status_after_check() {
  local n=$1 what=$2 sep=$3
  local complete text checked
  complete=$(inside grep -F " Check complete." "$log_file" | sed -n "${n}p" | cut -c12-19)
  [[ -n $complete ]] || fail "check $n has not completed"
  text=$(status_text)
  for checked in "$complete" "$(clock_plus "$complete" -1)"; do
    [[ $text == "$what$sep checked $checked, next $(clock_plus "$checked" 60)" ]] && return 0
  done
  fail "status line after check $n: expected '$what$sep checked $complete, next $(clock_plus "$complete" 60)', got '$text'"
}

journal_of_updater() { inside journalctl --no-pager -o cat -u "$updater_unit"; }

# Started by hand after setup (start_updater=no); sets updater_pid.
start_updater_now() {
  inside systemctl start "$updater_unit"
  updater_pid=$(main_pid "$updater_unit")
  [[ $updater_pid != 0 ]] || fail "$updater_unit did not start"
}

# The updater is ready only once its start lines are written. Its standard output is a FIFO
# kept full by another process (its log file must be a regular one), so its first line blocks
# there, before it reaches the log file: until that FIFO is drained it must stay "activating".
scenario_ready() {
  local fifo=/run/corvanix-stdout.fifo
  start_updater=no
  updater_settings=("StandardOutput=file:$fifo")
  setup 0 corvanix-a.service
  inside mkfifo -m 0600 "$fifo"
  # Holds the FIFO open both ways and fills its 64 KiB, then idles.
  inside systemd-run --quiet --unit=fifo-holder.service --service-type=exec \
    /bin/sh -c "exec 3<>$fifo; head -c 65536 /dev/zero | tr '\\0' '#' >&3; exec sleep infinity"
  wait_for 20 "the FIFO holder to run" inside systemctl is-active --quiet fifo-holder.service
  sleep 0.5

  note "start, blocked on its first line"
  inside systemctl start --no-block "$updater_unit"
  wait_for 20 "the updater to block writing to its standard output" \
    sh -c "bash '$box_tool' run '$state' sh -c 'grep -q pipe_write /proc/\$(systemctl show -p MainPID --value $updater_unit)/wchan'"
  sleep 2
  expect_eq "$(prop "$updater_unit" ActiveState)/$(prop "$updater_unit" SubState)" \
    activating/start "state of $updater_unit while its start lines can't be written"
  [[ -z $(inside cat "$log_file") ]] ||
    fail "a line reached the log file while the first one could not be written"

  note "drain standard output"
  inside timeout 5 cat "$fifo" >"$work/fifo.out" || true
  wait_for 10 "$updater_unit to be active once its start lines are written" \
    inside systemctl is-active --quiet "$updater_unit"
  tr -d '#' <"$work/fifo.out" | sed -n 1,2p | cut -c21- | expect_lines "start lines" \
    "--- Starting corvanix updater [Scheduled/Background run] ---" \
    "Detected architecture: $arch"
  inside sed -n 1,2p "$log_file" | cut -c21- | expect_lines "start lines in the log file" \
    "--- Starting corvanix updater [Scheduled/Background run] ---" \
    "Detected architecture: $arch"
}

# The status line tells the last outcome and the next check: after an install, after an
# up-to-date check (the first check of a new run), after a failed download whose reason
# phrase carries control bytes and a byte that is not UTF-8.
scenario_status() {
  setup 0 corvanix-a.service
  wait_first_check
  expect_status_after_check 1 "updated to sha256 ${new_hash:0:8}…, 1 unit restarted" ,

  note "up to date"
  inside systemctl restart "$updater_unit"
  wait_for 60 "the second run's check" separators_logged 2
  expect_status_after_check 2 "up to date (sha256 ${new_hash:0:8}…)" ,

  note "failed download"
  printf '/status/503/Service\033[31m_Unavailable\xc3\xbf\n' >"$work/fault"
  box copy-in "$state" "$work/fault" "/srv/dist$artifact_path.fault"
  inside systemctl restart "$updater_unit"
  wait_for 60 "the third run's check" separators_logged 3
  expect_status_after_check 3 \
    "last check failed: bad status: 503 Service⧵x1b[31m Unavailable⧵xff" ";"
  inside systemctl status --no-pager "$updater_unit" | grep -F "Status: \"last check failed" ||
    fail "systemctl status does not show the status line"
}

# A systemctl stop that never ends: the updater feeds no watchdog while it waits, so
# systemd kills it and starts it again. The new run is ready at once, and its first check
# starts the units its record lists, naming the one it waits for in its status line; that
# start waits for the same stop and gets it killed again, until the stop ends. Then the
# run at hand installs.
scenario_watchdog_hang() {
  updater_settings=("WatchdogSec=4s")
  local managed=(corvanix-a.service corvanix-hang.service)
  setup 0 "${managed[@]}"
  wait_for 60 "the stop of corvanix-hang.service" log_has "Stopping service: corvanix-hang.service"
  local waiting_since=$SECONDS
  local text
  text=$(status_text)
  [[ $text == "installing sha256 ${new_hash:0:8}… (2 units): stopping corvanix-hang.service since "??:??:?? ]] ||
    fail "status line while the stop hangs: '$text'"

  note "watchdog"
  wait_for 30 "the watchdog to fire" \
    sh -c "[ \"\$(bash '$box_tool' run '$state' systemctl show -p Result --value $updater_unit)\" = watchdog ]"
  ((SECONDS - waiting_since >= 3)) || fail "killed $((SECONDS - waiting_since))s into the stop"
  wait_for 30 "systemd to restart $updater_unit" \
    sh -c "[ \"\$(bash '$box_tool' run '$state' systemctl show -p NRestarts --value $updater_unit)\" -ge 1 ]"
  # What an administrator finds in the journal.
  journal_of_updater | grep -v '^[0-9]\{4\}/' || true
  journal_of_updater | grep -qF "Watchdog timeout (limit 4s)" ||
    fail "the journal does not say the watchdog fired"

  note "the new run is ready, and starts the recorded units"
  wait_for 30 "the new run to start corvanix-hang.service" \
    sh -c "bash '$box_tool' run '$state' systemctl show -p StatusText --value $updater_unit |
      grep -q '^starting units an interrupted installation left stopped: corvanix-hang.service since '"
  expect_eq "$(prop "$updater_unit" ActiveState)/$(prop "$updater_unit" SubState)" \
    active/running "state of $updater_unit while it starts the recorded units"
  inside touch /run/release-hang
  local new_pid
  new_pid=$(main_pid "$updater_unit")
  [[ $new_pid != "$updater_pid" ]] || fail "$updater_unit kept PID $new_pid"

  # The killed run's last line is the stop it waited for. Each new run's check first starts
  # the units its record lists; the one whose start got through then installs.
  wait_for 60 "the new run's check to complete" separators_logged 1
  local restarts
  restarts=$(prop "$updater_unit" NRestarts)
  local expected=() i
  mapfile -t expected < <(first_check_lines)
  expected+=("Stopping service: corvanix-a.service" "Stopping service: corvanix-hang.service")
  for ((i = 0; i < restarts; i++)); do
    expected+=("--- Starting corvanix updater [Scheduled/Background run] ---"
      "Detected architecture: $arch"
      "Initiating update check..."
      "An interrupted installation left units stopped; starting them again"
      "Starting service: corvanix-a.service" "Starting service: corvanix-hang.service")
  done
  expected+=("Update detected! Local hash: $old_hash, Remote hash: $new_hash"
    "Stopping service: corvanix-a.service" "Stopping service: corvanix-hang.service"
    "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service" "Starting service: corvanix-hang.service")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | expect_lines "update log" "${expected[@]}"
  expect_updated_binary
  expect_restarted_on_v2 "${managed[@]}"
  expect_eq "$(main_pid "$updater_unit")" "$new_pid" "PID of $updater_unit after its check"
  inside test ! -e /run/corvanix-updater/stopped-units || fail "the record is left behind"
}

# A 100 MB download several times longer than a 3 s watchdog, slow but always moving, and
# the pause after it: neither gets the updater killed.
scenario_slow_download() {
  updater_settings=("WatchdogSec=3s")
  v2_padding=$((100 * 1024 * 1024))
  start_updater=no
  setup 0 corvanix-a.service
  # About 6 MB a second: some 17 s for the whole build.
  printf '/throttle/6000000%s\n' "$artifact_path" >"$work/fault"
  box copy-in "$state" "$work/fault" "/srv/dist$artifact_path.fault"
  start_updater_now

  wait_for 20 "the download to begin" \
    sh -c "bash '$box_tool' run '$state' systemctl show -p StatusText --value $updater_unit |
      grep -q '^checking: downloading the published build since '"
  wait_for 120 "the first check to complete" separators_logged 1
  local stamps t_start t_found
  stamps=$(inside cat "$log_file" | grep -E ' (Initiating update check|Update detected!)' | cut -c1-19)
  t_start=$(date -d "$(sed -n 1p <<<"$stamps" | tr / -)" +%s)
  t_found=$(date -d "$(sed -n 2p <<<"$stamps" | tr / -)" +%s)
  ((t_found - t_start >= 9)) ||
    fail "the download took $((t_found - t_start))s, not several watchdog intervals"
  note "downloaded in about $((t_found - t_start))s"
  expect_updated_binary
  expect_restarted_on_v2 corvanix-a.service
  expect_updater_kept_running

  note "the pause"
  sleep 8
  expect_updater_kept_running
  if journal_of_updater | grep -F "Watchdog timeout"; then fail "the watchdog fired"; fi
  expect_eq "$(separators_logged 2 && echo 2 || echo 1)" 1 "checks done"
}

# ---------------------------------------------------------------- a run by hand beside it

# A run by hand, as from a terminal: in a session of its own, outside any unit, its standard
# output the null device (a character device, so it calls itself a manual run), and Ctrl+C
# (SIGINT) not ignored, which a shell does to what it starts in the background. Sets
# manual_pid, which is also its process group.
start_manual_run() {
  inside rm -f /run/manual-run.pid
  inside sh -c "setsid env --default-signal=INT sh -c 'echo \$\$ >/run/manual-run.pid; \
    exec $updater_path' </dev/null >/dev/null 2>&1 &"
  wait_for 10 "the run by hand to start" inside test -s /run/manual-run.pid
  manual_pid=$(inside cat /run/manual-run.pid)
}

# Sends `sig` to the run by hand's process group, as a terminal does, and waits for it to end.
signal_manual_run() {
  inside kill "-$1" -- "-$manual_pid"
  wait_for 20 "the run by hand to end" sh -c "! bash '$box_tool' run '$state' kill -0 $manual_pid"
}

manual_start_lines() {
  printf '%s\n' \
    "--- Starting corvanix updater [Manual run] ---" \
    "Detected architecture: $arch" \
    "Initiating update check..." \
    "Update detected! Local hash: $old_hash, Remote hash: $new_hash"
}

expect_no_timeout_in_journal() {
  if journal_of_updater | grep -iE "timed? ?out"; then
    fail "the journal of $updater_unit tells of a timeout"
  fi
}

# With the service active and a new build published during its pause, a run by hand
# installs it within seconds. It never stops or starts the service, whose name matches its
# filter: the service keeps running throughout, and its next check finds the build current.
scenario_manual_run() {
  published=v1
  local managed=(corvanix-a.service my-corvanix-worker.service)
  setup 0 "${managed[@]}"
  wait_first_check
  log_has "Local binary is already up to date. No action needed." ||
    fail "the service's first check did not find v1 current"

  note "a run by hand, v2 published"
  publish "$work/v2"
  local began=$SECONDS
  start_manual_run
  wait_for 30 "the run by hand's check to complete" separators_logged 2
  note "the run by hand's check took about $((SECONDS - began))s"
  expect_updated_binary
  expect_restarted_on_v2 "${managed[@]}"
  expect_untouched
  expect_updater_kept_running
  expect_no_timeout_in_journal
  signal_manual_run TERM

  note "the service's next check"
  wait_for 90 "the service's next check" separators_logged 3
  local expected=()
  mapfile -t expected < <(first_check_lines | sed 3q)
  expected+=("Local binary is already up to date. No action needed.")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  mapfile -t -O "${#expected[@]}" expected < <(manual_start_lines)
  expected+=("Stopping service: corvanix-a.service" "Stopping service: my-corvanix-worker.service"
    "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service" "Starting service: my-corvanix-worker.service")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  expected+=("Initiating update check..."
    "Local binary is already up to date. No action needed.")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | expect_lines "update log" "${expected[@]}"
  expect_updater_kept_running
  expect_no_timeout_in_journal
  expect_eq "$(inside grep -c "GET $artifact_path" /run/dist-requests.log)" 3 "downloads"
}

# Another process holds the lock, as a run by hand in the middle of a long check would, for
# several times the service's watchdog interval: the service, ready at once, says it waits
# and is never killed; once the lock is free its check runs.
scenario_lock_wait() {
  updater_settings=("WatchdogSec=3s")
  start_updater=no
  setup 0 corvanix-a.service
  inside mkdir -p -m 0700 /run/corvanix-updater
  inside systemd-run --quiet --unit=lock-holder.service --service-type=exec \
    /usr/bin/flock /run/corvanix-updater/lock /bin/sleep infinity
  wait_for 20 "the lock to be held" sh -c "! bash '$box_tool' run '$state' \
    /usr/bin/flock -n /run/corvanix-updater/lock true"

  note "start while the lock is held"
  local began=$SECONDS
  start_updater_now
  ((SECONDS - began <= 10)) || fail "starting $updater_unit took $((SECONDS - began))s"
  wait_for 20 "the status line to say it waits" \
    sh -c "bash '$box_tool' run '$state' systemctl show -p StatusText --value $updater_unit |
      grep -q \"^waiting for another updater's check since [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\$\""
  sleep 12
  expect_updater_kept_running
  if journal_of_updater | grep -F "Watchdog timeout"; then fail "the watchdog fired"; fi
  status_text | grep -q "^waiting for another updater's check since " ||
    fail "status line while waiting: '$(status_text)'"
  separators_logged 1 && fail "a check ended while another process held the lock"

  note "the lock is free"
  inside systemctl stop lock-holder.service
  wait_for 30 "the first check to complete" separators_logged 1
  local -a messages
  mapfile -t messages < <(log_messages)
  local waited=${messages[4]:-}
  [[ $waited =~ ^Got\ the\ lock\ after\ waiting\ ([0-9]+)\.[0-9]\ s\;\ going\ on$ ]] ||
    fail "the fifth line is '$waited', expected how long it waited"
  ((BASH_REMATCH[1] >= 12)) || fail "it waited only ${BASH_REMATCH[1]}s"
  local expected=()
  mapfile -t expected < <(first_check_lines | sed 3q)
  expected+=("Another updater is running a check; waiting for it to end (lock /run/corvanix-updater/lock)..."
    "$waited" "Update detected! Local hash: $old_hash, Remote hash: $new_hash"
    "Stopping service: corvanix-a.service" "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | expect_lines "update log" "${expected[@]}"
  expect_updated_binary
  expect_restarted_on_v2 corvanix-a.service
  expect_updater_kept_running
}

# The record of an interrupted installation names a unit whose start takes longer than the
# service's start timeout: the service is active at once, the status line names the unit it
# starts, and its first check goes on to install.
scenario_slow_recovery() {
  updater_settings=("TimeoutStartSec=4s")
  slow_start_unit=corvanix-slow.service
  start_updater=no
  local managed=(corvanix-a.service corvanix-slow.service)
  setup 0 "${managed[@]}"
  # What an installation cut short leaves behind.
  inside systemctl stop "${managed[@]}"
  printf '%s\n' "${managed[@]}" >"$work/record"
  box copy-in "$state" "$work/record" /run/corvanix-updater/stopped-units 0600

  local began=$SECONDS
  start_updater_now
  ((SECONDS - began <= 3)) || fail "starting $updater_unit took $((SECONDS - began))s"
  wait_for 20 "the status line to name the slow unit" \
    sh -c "bash '$box_tool' run '$state' systemctl show -p StatusText --value $updater_unit |
      grep -q '^starting units an interrupted installation left stopped: corvanix-slow.service since '"
  expect_eq "$(prop "$updater_unit" ActiveState)" active "state of $updater_unit while it starts the slow unit"
  wait_for 90 "the first check to complete" separators_logged 1

  local expected=()
  mapfile -t expected < <(first_check_lines | sed 3q)
  expected+=("An interrupted installation left units stopped; starting them again"
    "Starting service: corvanix-a.service" "Starting service: corvanix-slow.service"
    "Update detected! Local hash: $old_hash, Remote hash: $new_hash"
    "Stopping service: corvanix-a.service" "Stopping service: corvanix-slow.service"
    "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service" "Starting service: corvanix-slow.service")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | expect_lines "update log" "${expected[@]}"
  expect_updated_binary
  expect_restarted_on_v2 "${managed[@]}"
  expect_updater_kept_running
  expect_no_timeout_in_journal
  inside test ! -e /run/corvanix-updater/stopped-units || fail "the record is left behind"
}

# A run by hand is stopped with Ctrl+C after it has replaced the binary, while its first
# start waits on a slow unit: the other unit stays stopped and the record stays. The
# service, running all along, finds the record at its next check, under the lock, and
# A run by hand stopped with Ctrl+C (SIGINT to its whole process group, as a terminal sends
# it) while it starts a slow unit: the start it waits for goes on, the run starts the other
# unit too and only then ends, saying why, with no record left. The service's next check
# finds nothing to repair and the build current.
ack_line="Stop requested; the installation finishes first (units are started again), then the updater ends"

scenario_manual_interrupted() {
  published=v1
  slow_start_unit=corvanix-a.service
  local managed=(corvanix-a.service my-corvanix-worker.service)
  setup 0 "${managed[@]}"
  wait_first_check

  note "a run by hand, stopped with Ctrl+C"
  publish "$work/v2"
  start_manual_run
  wait_for 30 "the run by hand to start corvanix-a.service" \
    log_has "Starting service: corvanix-a.service"
  sleep 1
  inside systemctl is-active --quiet my-corvanix-worker.service &&
    fail "my-corvanix-worker.service runs: the run by hand was stopped too late to test anything"
  signal_manual_run INT
  expect_updated_binary
  inside test ! -e /run/corvanix-updater/stopped-units || fail "the run by hand left its record"
  expect_restarted_on_v2 "${managed[@]}"

  note "the service's next check"
  wait_for 90 "the service's next check" separators_logged 2
  local expected=()
  mapfile -t expected < <(first_check_lines | sed 3q)
  expected+=("Local binary is already up to date. No action needed.")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  mapfile -t -O "${#expected[@]}" expected < <(manual_start_lines)
  expected+=("Stopping service: corvanix-a.service" "Stopping service: my-corvanix-worker.service"
    "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service" "$ack_line" "Starting service: my-corvanix-worker.service"
    "Stop requested during the installation; ending after its last start"
    "Initiating update check..."
    "Local binary is already up to date. No action needed.")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | expect_lines "update log" "${expected[@]}"
  expect_untouched
  expect_updater_kept_running
}

held_line="Stop requested during the installation; ending after its last start"

# After a stop request landed while corvanix-a.service stopped slowly: the installation
# went on to its end, every managed unit runs the new build, the updater's unit is stopped,
# no record is left, and the journal tells why the updater ended after its last start.
expect_installed_then_stopped() {
  local expected=()
  mapfile -t expected < <(first_check_lines)
  expected+=("Stopping service: corvanix-a.service" "$ack_line"
    "Stopping service: my-corvanix-worker.service" "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service" "Starting service: my-corvanix-worker.service"
    "$held_line")
  log_messages | expect_lines "update log" "${expected[@]}"
  expect_updated_binary
  expect_restarted_on_v2 corvanix-a.service my-corvanix-worker.service
  expect_untouched
  inside test ! -e /run/corvanix-updater/stopped-units || fail "the record is left behind"
  expect_eq "$(prop "$updater_unit" ActiveState)" inactive "state of $updater_unit"
  journal_of_updater | grep -qF " $held_line" || fail "the journal does not tell of the held stop"
}

# systemctl stop of the updater while an installation waits on a slow stop.
scenario_stop_mid_install() {
  slow_stop_unit=corvanix-a.service
  setup 0 corvanix-a.service my-corvanix-worker.service
  wait_for 60 "the first stop" log_has "Stopping service: corvanix-a.service"
  note "systemctl stop $updater_unit while corvanix-a.service stops"
  inside systemctl stop "$updater_unit"
  expect_installed_then_stopped
}

# The journal's stream lost for good (systemd-journald stopped, so its end is closed) while an
# installation waits on a slow stop. systemd starts the updater with SIGPIPE ignored: its
# writes to standard output fail from then on, and nothing else changes. Every unit runs the
# new build, the log file gets every line, and the updater runs on.
scenario_journal_lost() {
  local managed=(corvanix-a.service my-corvanix-worker.service)
  slow_stop_unit=corvanix-a.service
  setup 0 "${managed[@]}"
  wait_for 60 "the first stop" log_has "Stopping service: corvanix-a.service"
  local stream inode
  stream=$(inside readlink "/proc/$updater_pid/fd/1")
  [[ $stream =~ ^socket:\[([0-9]+)\]$ ]] || fail "the updater's standard output is $stream, not a socket"
  inode=${BASH_REMATCH[1]}
  ! stream_closed "$inode" || fail "the updater's stream has no peer before the journal stops"
  note "systemd-journald stopped while corvanix-a.service stops"
  inside systemctl stop systemd-journald.socket systemd-journald-dev-log.socket \
    systemd-journald-audit.socket systemd-journald.service
  # Nothing left to read the stream: the updater's end of it has no peer.
  wait_for 10 "the journal's end of the updater's stream to close" stream_closed "$inode"
  wait_first_check

  local expected=()
  mapfile -t expected < <(first_check_lines)
  expected+=("Stopping service: corvanix-a.service" "Stopping service: my-corvanix-worker.service"
    "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service" "Starting service: my-corvanix-worker.service")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | expect_lines "update log" "${expected[@]}"
  expect_updated_binary
  expect_restarted_on_v2 "${managed[@]}"
  expect_updater_kept_running
}

# Whether the Unix socket of inode INODE has lost its peer: ss shows it with peer 0.
stream_closed() {
  local row
  row=$(inside ss -xanH | awk -v ino="$1" '$6 == ino') || return 1
  [[ -n $row && $(awk '{ print $8 }' <<<"$row") == 0 ]]
}

# systemctl stop of the updater while a unit takes longer to stop than systemd's default
# stop timeout (90 s): the updater's own TimeoutStopSec leaves it room to finish.
scenario_stop_past_default_timeout() {
  slow_stop_unit=corvanix-a.service
  slow_stop_seconds=100
  setup 0 corvanix-a.service my-corvanix-worker.service
  wait_for 60 "the first stop" log_has "Stopping service: corvanix-a.service"
  note "systemctl stop $updater_unit while corvanix-a.service takes $slow_stop_seconds s to stop"
  inside systemctl stop "$updater_unit"
  expect_installed_then_stopped
}

# Builds the package from this tree and installs it with dpkg in the box.
install_package() {
  command -v cpack >/dev/null || fail "cpack is not installed (it builds the package)"
  note "package"
  # The build tree is the one the shipped unit was configured in.
  local build
  build=$(dirname "$(dirname "$(readlink -f "$unit_file")")")
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(tail -n 20 "$work/cpack.log")"
  local debs=("$work"/deb/*.deb)
  if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then fail "cpack made ${#debs[@]} packages"; fi
  box copy-in "$state" "${debs[0]}" /var/tmp/corvanix-updater.deb 0644
  # The box is the machine's own root; a container image's policy-rc.d would keep the
  # package's scripts from starting or stopping the unit, as no Debian machine does.
  inside rm -f /usr/sbin/policy-rc.d
  inside dpkg -i /var/tmp/corvanix-updater.deb >"$work/dpkg-i.log" 2>&1 ||
    fail "dpkg -i failed: $(tail -n 20 "$work/dpkg-i.log")"
  inside systemctl is-active --quiet "$updater_unit" || fail "the package did not start $updater_unit"
}

# The package removed while a run by hand waits on a slow stop: its prerm waits for that
# run's check (its lock) before it reads a record, so it neither starts the units on the old
# build nor takes the run's record; every unit ends on the new build.
scenario_package_remove_manual() {
  slow_stop_unit=corvanix-a.service
  slow_stop_seconds=8
  start_updater=no
  published=v1
  setup 0 corvanix-a.service my-corvanix-worker.service
  install_package
  wait_for 30 "the service's first check" separators_logged 1
  publish "$work/v2"
  start_manual_run
  wait_for 30 "the run by hand's first stop" log_has "Stopping service: corvanix-a.service"
  inside test -e /run/corvanix-updater/stopped-units || fail "the run by hand keeps no record"
  note "dpkg -r while the run by hand waits on corvanix-a.service's stop"
  inside dpkg -r corvanix-updater >"$work/dpkg-r.log" 2>&1 ||
    fail "dpkg -r failed: $(tail -n 20 "$work/dpkg-r.log")"
  log_has "Starting service: my-corvanix-worker.service" ||
    fail "dpkg -r ended before the run by hand's last start"
  expect_updated_binary
  expect_restarted_on_v2 corvanix-a.service my-corvanix-worker.service
  inside test ! -e /run/corvanix-updater/stopped-units || fail "the record is left behind"
  grep -q "holds" "$work/dpkg-r.log" && fail "prerm did not get the lock: $(cat "$work/dpkg-r.log")"
  wait_for 20 "the run by hand to end its check" separators_logged 2
  inside kill -TERM "$manual_pid" || true
  # Undisturbed: a start of its units meanwhile would cancel its stop ("failed to stop").
  local expected=()
  mapfile -t expected < <(first_check_lines | sed 3q)
  expected+=("Local binary is already up to date. No action needed.")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  mapfile -t -O "${#expected[@]}" expected < <(manual_start_lines)
  expected+=("Stopping service: corvanix-a.service" "Stopping service: my-corvanix-worker.service"
    "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service" "Starting service: my-corvanix-worker.service")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | expect_lines "update log" "${expected[@]}"
}

# The package built from this tree, installed with dpkg, removed with dpkg -r while an
# installation waits on a slow stop.
scenario_package_remove() {
  slow_stop_unit=corvanix-a.service
  start_updater=no
  setup 0 corvanix-a.service my-corvanix-worker.service
  install_package
  wait_for 60 "the first stop" log_has "Stopping service: corvanix-a.service"
  note "dpkg -r while corvanix-a.service stops"
  inside dpkg -r corvanix-updater >"$work/dpkg-r.log" 2>&1 ||
    fail "dpkg -r failed: $(tail -n 20 "$work/dpkg-r.log")"
  inside test ! -e "$updater_path" || fail "dpkg -r left $updater_path"
  expect_installed_then_stopped
}

# corvanix-b.service fails its start under build v2, so systemctl lists it behind the failed
# marker; v3 fixes it. The next check (of the updater restarted in its pause, which ends at
# once there) stops and starts it with the other unit, and it runs v3.
scenario_failed_unit() {
  local managed=(corvanix-a.service corvanix-b.service)
  setup 1 "${managed[@]}"
  wait_first_check
  inside systemctl is-failed --quiet corvanix-b.service || fail "corvanix-b.service did not fail under v2"
  [[ $(inside systemctl list-units --type=service --all --no-pager --no-legend corvanix-b.service |
    tr -s ' ') == "● corvanix-b.service loaded failed "* ]] ||
    fail "corvanix-b.service is not listed behind the ● marker"

  note "v3 fixes it"
  make_build "$work/v3" v3 0
  publish "$work/v3"
  local v3_hash
  v3_hash=$(sha256sum <"$work/v3" | cut -d' ' -f1)
  local began=$SECONDS
  inside systemctl restart "$updater_unit"
  ((SECONDS - began <= 5)) || fail "restarting $updater_unit in its pause took $((SECONDS - began))s"
  wait_for 60 "the restarted updater's check" separators_logged 2

  local expected=(
    "--- Starting corvanix updater [Scheduled/Background run] ---" "Detected architecture: $arch"
    "Initiating update check..." "Update detected! Local hash: $new_hash, Remote hash: $v3_hash"
    "Stopping service: corvanix-a.service" "Stopping service: corvanix-b.service"
    "Binary updated successfully at $installed"
    "Starting service: corvanix-a.service" "Starting service: corvanix-b.service")
  mapfile -t -O "${#expected[@]}" expected < <(check_end_lines)
  log_messages | awk '/^--- Starting/ { n++ } n == 2' | expect_lines "the second run's log" "${expected[@]}"
  local u pid
  for u in "${managed[@]}"; do
    wait_for 20 "$u to run again" inside systemctl is-active --quiet "$u"
    pid=$(main_pid "$u")
    wait_for 20 "$u to report build v3 as PID $pid" report_is "${u%.service}" "v3 $pid"
  done
  expect_untouched
}

"scenario_${scenario//-/_}"
