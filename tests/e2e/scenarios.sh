#!/usr/bin/env bash
# End-to-end scenarios for the real, unchanged updater binary. Each runs inside sandbox.sh:
#   sandbox.sh -- bash scenarios.sh UPDATER SCENARIO [ARG...]
set -euo pipefail

UPDATER=${1:?usage: scenarios.sh UPDATER SCENARIO [ARG...]}
SCENARIO=${2:?usage: scenarios.sh UPDATER SCENARIO [ARG...]}
shift 2
CASE=""
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# A failure inside $(...) must end the whole scenario, not just the subshell.
trap 'exit 1' USR1
fail() {
  echo "FAIL [$SCENARIO${CASE:+/$CASE}]: $*" >&2
  declare -F show_state >/dev/null && show_state >&2
  [[ $BASHPID == "$$" ]] || kill -USR1 $$
  exit 1
}
note() { echo "[$SCENARIO${CASE:+/$CASE}] $*"; }

: "${SANDBOX_DIR:?run through tests/e2e/sandbox.sh}"
[[ -x "$UPDATER" ]] || fail "no updater binary at $UPDATER (build the corvanix-updater target)"
[[ "$(findmnt -n -o FSTYPE /usr/bin)" == overlay ]] || fail "not inside the sandbox"

LOG=/root/corvanix_update.log
BIN=/usr/bin/corvanix
TMP=/usr/bin/corvanix.tmp
RECORD=/run/corvanix-updater/stopped-units
SIGNED_RECORD=/var/lib/corvanix-updater/installed.minisig
INTERRUPTED='An interrupted installation left units stopped; starting them again'
PUB=$SANDBOX_DIR/docroot/files/corvanix/corvanix_amd64
SC=$SANDBOX_DIR/systemctl
OUT=$SANDBOX_DIR/stdout
DASHES=--------------------------------------------------
DONE='Check complete. Sleeping for 1 minute until the next check (press Ctrl+C to stop)...'
LIST_UNITS='list-units --type=service --all --no-pager --no-legend'
A=corvanix-a.service
B=my-corvanix-worker.service
STAMP='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
BACKGROUND='--- Starting corvanix updater [Scheduled/Background run] ---'
MANUAL='--- Starting corvanix updater [Manual run] ---'
cp "$SC/units" "$SANDBOX_DIR/units.default"

show_state() {
  local f
  for f in "$LOG" "$OUT" "$SANDBOX_DIR/stderr" "$SC/calls" "$SC/trace" "$SANDBOX_DIR/requests.log"; do
    [[ -s "$f" ]] && { echo "--- $f"; tail -n 40 "$f"; }
  done
  ls -la /usr/bin/corvanix* 2>/dev/null || true
}

sha() { if [[ -e "$1" ]]; then sha256sum "$1" | cut -d' ' -f1; fi; }

# A distinct sample build: a script printing its name, padded with random bytes to SIZE.
make_build() {
  local path=$1 size=${2:-100000}
  printf '#!/bin/sh\necho "corvanix %s"\nexit 0\n' "$(basename "$path")-$RANDOM" >"$path"
  head -c "$size" /dev/urandom >>"$path"
}

# Replaces the published file in one step, so no request sees half of it.
publish() { cp "$1" "$PUB.new" && mv -f "$PUB.new" "$PUB"; }

install_build() { cp "$1" "$BIN" && chmod "${2:-0755}" "$BIN"; }

# Puts the sandbox back to a fresh state between the cases of one scenario.
reset() {
  while findmnt -n --mountpoint "$BIN" >/dev/null; do umount "$BIN"; done
  findmnt -n -o OPTIONS /root | grep -q '^ro' && mount -o remount,rw /root
  rm -rf "$BIN" "$TMP" "$PUB" "$LOG" "$OUT" "$SANDBOX_DIR/stderr" "$SC"/fail-* "$SIGNED_RECORD"
  cp "$SANDBOX_DIR/units.default" "$SC/units"
  : >"$SC/calls"
  : >"$SC/trace"
  : >"$SANDBOX_DIR/requests.log"
}

# Starts the updater with standard output of KIND: pipe (captured in $OUT), file ($OUT),
# null, full (/dev/full), pty or socket (both copied into $OUT).
start_updater() {
  local kind=${1:-pipe}
  RUN_START=$(date '+%Y/%m/%d %H:%M:%S')
  CAT_PID="" WAIT_PID=""
  case $kind in
    pipe)
      rm -f "$SANDBOX_DIR/fifo"
      mkfifo "$SANDBOX_DIR/fifo"
      cat "$SANDBOX_DIR/fifo" >"$OUT" &
      CAT_PID=$!
      "$UPDATER" >"$SANDBOX_DIR/fifo" 2>"$SANDBOX_DIR/stderr" &
      ;;
    file) "$UPDATER" >"$OUT" 2>"$SANDBOX_DIR/stderr" & ;;
    null) "$UPDATER" >/dev/null 2>"$SANDBOX_DIR/stderr" & ;;
    full) "$UPDATER" >/dev/full 2>"$SANDBOX_DIR/stderr" & ;;
    pty | socket)
      rm -f "$SANDBOX_DIR/pid"
      /usr/bin/python3 "$here/stdout_kind.py" "$kind" "$OUT" "$SANDBOX_DIR/pid" -- "$UPDATER" \
        2>"$SANDBOX_DIR/stderr" &
      WAIT_PID=$!
      local i
      for i in $(seq 100); do [[ -s "$SANDBOX_DIR/pid" ]] && break; sleep 0.05; done
      [[ -s "$SANDBOX_DIR/pid" ]] || fail "the $kind runner did not start the updater"
      UPDATER_PID=$(cat "$SANDBOX_DIR/pid")
      return
      ;;
    *) fail "unknown stdout kind $kind" ;;
  esac
  UPDATER_PID=$!
  WAIT_PID=$UPDATER_PID
}

finished_checks() {
  local n
  n=$(grep -cE "^$STAMP $DASHES\$" "$LOG" 2>/dev/null) || true
  echo "${n:-0}"
}

# Waits until the log holds N finished checks: bounded, and fails if the updater died.
wait_checks() {
  local n=$1 limit=${2:-20}
  local deadline=$((SECONDS + limit))
  while (($(finished_checks) < n)); do
    kill -0 "$UPDATER_PID" 2>/dev/null || fail "the updater exited before $n finished checks"
    ((SECONDS < deadline)) || fail "no $n finished checks within ${limit}s"
    sleep 0.05
  done
}

# Ends the updater with SIGTERM; having no handler, it must die of the signal itself.
stop_updater() {
  kill -TERM "$UPDATER_PID"
  local st=0
  wait "$WAIT_PID" || st=$?
  [[ -z "$CAT_PID" ]] || wait "$CAT_PID"
  RUN_END=$(date '+%Y/%m/%d %H:%M:%S')
  ((st == 143)) || fail "the updater did not die of SIGTERM (wait status $st)"
}

run_checks() {  # KIND N: start, let N checks finish, stop
  start_updater "$1"
  wait_checks "${2:-1}" "${3:-20}"
  stop_updater
}

# The messages of a log file, after checking every line's "YYYY/MM/DD HH:MM:SS " stamp
# lies within the last run. SKIP leading bytes are someone else's.
messages() {
  local file=$1 skip=${2:-0} bad
  bad=$(tail -c +$((skip + 1)) "$file" | grep -vnE "^$STAMP ." | head -n 3) || true
  [[ -z "$bad" ]] || fail "lines of $file without a timestamp: $bad"
  bad=$(tail -c +$((skip + 1)) "$file" |
    awk -v a="$RUN_START" -v b="$RUN_END" '{ s = substr($0, 1, 19) } s < a || s > b' | head -n 3)
  [[ -z "$bad" ]] || fail "lines of $file stamped outside $RUN_START..$RUN_END: $bad"
  tail -c +$((skip + 1)) "$file" | cut -d' ' -f3-
}

expect_lines() {  # NAME ACTUAL EXPECTED...: the exact sequence of lines
  local name=$1 actual=$2
  shift 2
  local expected
  expected=$(printf '%s\n' "$@")
  [[ "$actual" == "$expected" ]] ||
    fail "$name differs (- expected, + actual):"$'\n'"$(diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | sed 's/^</-/; s/^>/+/')"
}

expect_log() { expect_lines "log messages" "$(messages "$LOG")" "$@"; }
expect_calls() { expect_lines "systemctl calls" "$(cat "$SC/calls")" "$@"; }
expect_trace() { expect_lines "what each systemctl call saw" "$(cat "$SC/trace")" "$@"; }
expect_requests() {
  local n=$1 actual
  actual=$(cat "$SANDBOX_DIR/requests.log")
  local expected=()
  for ((i = 0; i < n; i++)); do expected+=("GET /files/corvanix/corvanix_amd64"); done
  expect_lines "requests to the server" "$actual" "${expected[@]}"
}
expect_mode() {
  local mode
  mode=$(stat -c %a "$1")
  [[ "$mode" == "$2" ]] || fail "$1 has mode $mode, expected $2"
}
expect_gone() { [[ ! -e "$1" && ! -L "$1" ]] || fail "$1 should not exist"; }
expect_same() { cmp -s "$1" "$2" || fail "$1 differs from $2"; }

START=("$BACKGROUND" "Detected architecture: amd64" "Initiating update check...")
END=("$DONE" "$DASHES")

# ------------------------------------------------------------------------------ scenarios

# Nothing installed yet: the published build is installed, units cycled around the swap.
scenario_first_install() {
  make_build "$SANDBOX_DIR/new"
  publish "$SANDBOX_DIR/new"
  local new
  new=$(sha "$SANDBOX_DIR/new")
  # With no umask to help, no one but its owner may write the download; it is made
  # executable (0755) just before the units stop, so a crash after the swap leaves a
  # runnable build.
  umask 000
  run_checks pipe 1
  umask 022
  expect_log "${START[@]}" "Update detected! Local hash: , Remote hash: $new" \
    "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
    "Starting service: $A" "Starting service: $B" "${END[@]}"
  expect_same "$BIN" "$SANDBOX_DIR/new"
  expect_mode "$BIN" 755
  [[ "$(stat -c %U "$BIN")" == root ]] || fail "$BIN is not owned by root"
  expect_gone "$TMP"
  expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
  expect_trace "$LIST_UNITS | Update detected! Local hash: , Remote hash: $new | - | 755" \
    "stop $A | Stopping service: $A | - | 755" \
    "stop $B | Stopping service: $B | - | 755" \
    "start $A | Starting service: $A | $new | -" \
    "start $B | Starting service: $B | $new | -"
  expect_requests 1
  expect_same "$OUT" "$LOG"
  [[ ! -s "$SANDBOX_DIR/stderr" ]] || note "stderr: $(head -c 300 "$SANDBOX_DIR/stderr")"
  "$BIN" | grep -q '^corvanix new' || fail "the installed build does not run"
}

# A different build is installed: it is swapped only while the units are stopped, a stale
# larger temporary file does not leak into the result, and the mode becomes 0755.
scenario_update_existing() {
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new"
  install_build "$SANDBOX_DIR/old" 0700
  head -c 1000000 /dev/urandom >"$TMP"
  chmod 0600 "$TMP"
  publish "$SANDBOX_DIR/new"
  local old new
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new")
  run_checks pipe 1
  expect_log "${START[@]}" "Update detected! Local hash: $old, Remote hash: $new" \
    "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
    "Starting service: $A" "Starting service: $B" "${END[@]}"
  expect_same "$BIN" "$SANDBOX_DIR/new"
  expect_mode "$BIN" 755
  expect_gone "$TMP"
  expect_trace "$LIST_UNITS | Update detected! Local hash: $old, Remote hash: $new | $old | 755" \
    "stop $A | Stopping service: $A | $old | 755" \
    "stop $B | Stopping service: $B | $old | 755" \
    "start $A | Starting service: $A | $new | -" \
    "start $B | Starting service: $B | $new | -"
  expect_same "$OUT" "$LOG"
}

# Checks that install nothing: the installed file, units and temporary path stay untouched.
scenario_no_install() {
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new"
  local c
  local get_error="Error downloading file: Get \"https://$SANDBOX_HOST/files/corvanix/corvanix_amd64\": "
  for c in up_to_date not_published untrusted_ca wrong_host_name server_down; do
    CASE=$c
    reset
    install_build "$SANDBOX_DIR/old"
    touch -d '2020-01-01 00:00:00' "$BIN"
    local requests=1 expected
    case $c in
      up_to_date)
        publish "$SANDBOX_DIR/old"
        expected="Local binary is already up to date. No action needed."
        ;;
      not_published)
        expected="Error downloading file: bad status: 404 Not Found"
        ;;
      untrusted_ca)
        # The server's certificate chains to a CA the system bundle does not hold.
        publish "$SANDBOX_DIR/new"
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout \
          "$SANDBOX_DIR/other-ca.key" -out "$SANDBOX_DIR/other-ca.pem" -days 2 \
          -subj "/CN=some other CA" 2>/dev/null
        mount --bind "$SANDBOX_DIR/other-ca.pem" /etc/ssl/certs/ca-certificates.crt
        expected=$get_error requests=0
        ;;
      wrong_host_name)
        # A trusted certificate, but for another name.
        publish "$SANDBOX_DIR/new"
        restart_server_with_certificate other-host.invalid
        expected=$get_error requests=0
        ;;
      server_down)
        publish "$SANDBOX_DIR/new"
        kill "$(cat "$SANDBOX_DIR/server.pid")"
        wait_port_closed
        expected=$get_error requests=0
        ;;
    esac
    run_checks pipe 1
    local got
    got=$(messages "$LOG" | sed -n 4p)
    if [[ "$expected" == "$get_error" ]]; then
      [[ "$got" == "$get_error"?* ]] || fail "expected \"$get_error<cause>\", got \"$got\""
      note "$got"
      expected=$got
    fi
    expect_log "${START[@]}" "$expected" "${END[@]}"
    expect_same "$BIN" "$SANDBOX_DIR/old"
    [[ "$(stat -c %Y "$BIN")" == "$(date -d '2020-01-01 00:00:00' +%s)" ]] || fail "$BIN was touched"
    expect_gone "$TMP"
    expect_calls
    expect_requests "$requests"
    [[ $c != untrusted_ca ]] || umount /etc/ssl/certs/ca-certificates.crt
  done
}

wait_port_closed() {
  local i
  for i in $(seq 100); do ss -ltn | grep -q "127.0.0.1:$SANDBOX_PORT " || return 0; sleep 0.05; done
  fail "the server still listens on 127.0.0.1:$SANDBOX_PORT"
}

restart_server_with_certificate() {
  local name=$1
  kill "$(cat "$SANDBOX_DIR/server.pid")"
  printf 'subjectAltName=DNS:%s\n' "$name" >"$SANDBOX_DIR/other.ext"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$SANDBOX_DIR/other.key" -out "$SANDBOX_DIR/other.csr" -subj "/CN=$name" 2>/dev/null
  openssl x509 -req -in "$SANDBOX_DIR/other.csr" -CA "$SANDBOX_DIR/ca.pem" \
    -CAkey "$SANDBOX_DIR/ca.key" -CAcreateserial -out "$SANDBOX_DIR/other.pem" -days 2 \
    -extfile "$SANDBOX_DIR/other.ext" 2>/dev/null
  wait_port_closed
  /usr/bin/python3 -u "$here/../support/https_server.py" --cert "$SANDBOX_DIR/other.pem" \
    --key "$SANDBOX_DIR/other.key" --host 127.0.0.1 --port "$SANDBOX_PORT" \
    --root "$SANDBOX_DIR/docroot" --log "$SANDBOX_DIR/requests.log" >"$SANDBOX_DIR/other-server.out" 2>&1 &
  echo $! >"$SANDBOX_DIR/server.pid"
  local i
  for i in $(seq 100); do grep -q '^PORT' "$SANDBOX_DIR/other-server.out" && return; sleep 0.05; done
  fail "the second server did not start"
}

# Makes an old and a new build and sets the caller's locals old and new (their sha256), and
# detected and swapped (the log lines an update from one to the other writes).
two_builds() {
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new"
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new")
  detected="Update detected! Local hash: $old, Remote hash: $new"
  swapped="Binary updated successfully at $BIN"
}

# systemctl failing in each of its roles never stops an update half-way.
scenario_unit_failures() {
  local old new detected swapped c
  two_builds
  for c in stop_fails start_fails listing_fails no_matching_units; do
    CASE=$c
    reset
    install_build "$SANDBOX_DIR/old"
    publish "$SANDBOX_DIR/new"
    local log=() calls=()
    case $c in
      stop_fails)
        echo 5 >"$SC/fail-stop-$A"
        log=("Stopping service: $A" "Warning: failed to stop $A: exit status 5"
          "Stopping service: $B" "$swapped" "Starting service: $A" "Starting service: $B"
          "Warning: $A was not stopped and may still run the earlier build")
        calls=("stop $A" "stop $B" "start $A" "start $B")
        ;;
      start_fails)
        echo 3 >"$SC/fail-start-$B"
        log=("Stopping service: $A" "Stopping service: $B" "$swapped" "Starting service: $A"
          "Starting service: $B" "Warning: failed to start $B: exit status 3")
        calls=("stop $A" "stop $B" "start $A" "start $B")
        ;;
      listing_fails)
        echo 1 >"$SC/fail-list-units"
        log=("Error finding services: exit status 1" "$swapped")
        ;;
      no_matching_units)
        printf '%s\n' "other.service loaded active running C" \
          "corvanix.socket loaded active listening S" "corvanix.service.d loaded x y Z" \
          >"$SC/units"
        log=("$swapped")
        ;;
    esac
    run_checks pipe 1
    expect_log "${START[@]}" "$detected" "${log[@]}" "${END[@]}"
    expect_calls "$LIST_UNITS" "${calls[@]}"
    expect_same "$BIN" "$SANDBOX_DIR/new"
    expect_mode "$BIN" 755
    expect_gone "$TMP"
  done
}

# The swap fails: the old file stays, the units stay stopped, the download is removed.
scenario_rename_failure() {
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new"
  local new c
  new=$(sha "$SANDBOX_DIR/new")
  for c in mount_point directory; do
    CASE=$c
    reset
    publish "$SANDBOX_DIR/new"
    local local_hash cause unreadable=()
    case $c in
      mount_point)
        # Reads like any file, but cannot be renamed over.
        install_build "$SANDBOX_DIR/old"
        mount --bind "$BIN" "$BIN"
        local_hash=$(sha "$SANDBOX_DIR/old") cause="device or resource busy"
        ;;
      directory)
        # Has no fingerprint, so it counts as out of date, as told; a file cannot replace it.
        mkdir "$BIN"
        touch "$BIN/keep"
        local_hash="" cause="is a directory"
        unreadable=("Warning: the installed binary cannot be read (read $BIN: is a directory): it counts as out of date")
        ;;
    esac
    run_checks pipe 1
    expect_log "${START[@]}" "${unreadable[@]}" "Update detected! Local hash: $local_hash, Remote hash: $new" \
      "Stopping service: $A" "Stopping service: $B" \
      "Error replacing binary: rename $TMP $BIN: $cause" "${END[@]}"
    expect_calls "$LIST_UNITS" "stop $A" "stop $B"
    expect_gone "$TMP"
    if [[ $c == directory ]]; then
      [[ -d "$BIN" && -f "$BIN/keep" ]] || fail "the directory at $BIN changed"
    else
      expect_same "$BIN" "$SANDBOX_DIR/old"
    fi
  done
}

# The log file: appended to, never truncated; gets each line even when standard output
# fails; stamps in local time; and a log that cannot be opened ends the run at once.
scenario_log_file() {
  local c
  for c in keeps_earlier_content stdout_fails local_time; do
    CASE=$c
    reset
    make_build "$SANDBOX_DIR/new"
    publish "$SANDBOX_DIR/new"
    local earlier=$'an earlier run\nwithout a final line feed'
    printf '%s' "$earlier" >"$LOG"
    local skip
    skip=$(stat -c %s "$LOG")
    case $c in
      keeps_earlier_content)
        run_checks pipe 1
        [[ "$(head -c "$skip" "$LOG")" == "$earlier" ]] || fail "earlier content changed"
        cmp -s <(tail -c +$((skip + 1)) "$LOG") "$OUT" || fail "the log file's new lines differ from standard output"
        ;;
      stdout_fails)
        run_checks full 1
        [[ "$(head -c "$skip" "$LOG")" == "$earlier" ]] || fail "earlier content changed"
        local got
        got=$(messages "$LOG" "$skip" | head -n 1)
        [[ "$got" == "$MANUAL" ]] || fail "expected \"$MANUAL\" for /dev/full, got \"$got\""
        expect_lines "log messages" "$(messages "$LOG" "$skip" | tail -n +2)" \
          "Detected architecture: amd64" "Initiating update check..." \
          "Update detected! Local hash: , Remote hash: $(sha "$SANDBOX_DIR/new")" \
          "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
          "Starting service: $A" "Starting service: $B" "${END[@]}"
        ;;
      local_time)
        # A zone far from UTC with an odd offset: a UTC stamp cannot pass for local time.
        local zone=/usr/share/zoneinfo/Pacific/Chatham
        [[ -f $zone ]] || fail "tzdata missing: $zone"
        mount --bind "$zone" /etc/localtime
        (unset TZ; run_checks pipe 1; messages "$LOG" "$skip" >/dev/null)
        umount /etc/localtime
        ;;
    esac
  done

  # Anything but a regular file at the log's path is refused at once, never waited on (a FIFO
  # with no reader) nor written into (one read by someone, a device).
  for c in read_only_root directory_at_log_path fifo_at_log_path read_fifo_at_log_path \
    device_at_log_path; do
    CASE=$c
    reset
    local cause reader=""
    case $c in
      read_only_root) mount -o remount,ro /root; cause="read-only file system" ;;
      directory_at_log_path) mkdir "$LOG"; cause="is a directory" ;;
      fifo_at_log_path) mkfifo "$LOG"; cause="not a regular file" ;;
      read_fifo_at_log_path)
        mkfifo "$LOG"
        timeout 20 cat "$LOG" >"$SANDBOX_DIR/read-from-fifo" &
        reader=$!
        cause="not a regular file"
        ;;
      device_at_log_path) ln -s /dev/null "$LOG"; cause="not a regular file" ;;
    esac
    local st=0
    timeout 10 "$UPDATER" >"$OUT" 2>"$SANDBOX_DIR/stderr" || st=$?
    ((st == 1)) || fail "exit status $st, expected 1"
    expect_lines "standard output" "$(cat "$OUT"; echo .)" \
      "Failed to open log file: open $LOG: $cause" "."
    expect_requests 0
    expect_calls
    if [[ -n $reader ]]; then
      kill "$reader" 2>/dev/null || true
      wait "$reader" || true
      [[ ! -s "$SANDBOX_DIR/read-from-fifo" ]] ||
        fail "written into the FIFO: $(head -c 300 "$SANDBOX_DIR/read-from-fifo")"
    fi
    rm -rf "$LOG"
  done
}

# The run-mode label follows what standard output is.
scenario_run_mode() {
  local c
  for c in pipe:Scheduled/Background file:Scheduled/Background socket:Scheduled/Background \
    null:Manual pty:Manual; do
    CASE=${c%%:*}
    reset
    run_checks "$CASE" 1
    local first
    first=$(messages "$LOG" | head -n 1)
    [[ "$first" == "--- Starting corvanix updater [${c#*:} run] ---" ]] ||
      fail "standard output a $CASE: first line \"$first\""
    # The check itself runs the same whatever the output.
    expect_lines "check" "$(messages "$LOG" | tail -n +2)" "Detected architecture: amd64" \
      "Initiating update check..." "Error downloading file: bad status: 404 Not Found" "${END[@]}"
  done
}

# The minute-long one: a second check a minute after the first finds nothing to do.
scenario_next_check() {
  make_build "$SANDBOX_DIR/new"
  publish "$SANDBOX_DIR/new"
  local new
  new=$(sha "$SANDBOX_DIR/new")
  start_updater pipe
  wait_checks 1
  local first_done=$SECONDS
  wait_checks 2 75
  local waited=$((SECONDS - first_done))
  stop_updater
  expect_log "${START[@]}" "Update detected! Local hash: , Remote hash: $new" \
    "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
    "Starting service: $A" "Starting service: $B" "${END[@]}" \
    "Initiating update check..." "Local binary is already up to date. No action needed." \
    "${END[@]}"
  # The pause runs from the end of one check to the start of the next.
  local t1 t2
  t1=$(date -d "$(grep -F "$DONE" "$LOG" | head -n 1 | cut -c1-19)" +%s)
  t2=$(date -d "$(grep -F "Initiating update check..." "$LOG" | sed -n 2p | cut -c1-19)" +%s)
  ((t2 - t1 >= 60 && t2 - t1 <= 61)) || fail "pause between checks was $((t2 - t1))s, expected 60"
  ((waited >= 59 && waited <= 63)) || fail "waited ${waited}s for the second check"
  expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
  expect_requests 2
  expect_same "$BIN" "$SANDBOX_DIR/new"
  expect_gone "$TMP"
  expect_same "$OUT" "$LOG"
}

# One undisturbed run of the published build, to the end of its first check: sets SPAN_MS to
# how long it took, and fails unless the installed file then has sha256 EXPECTED.
time_one_install() {  # EXPECTED
  local t0
  t0=$(date +%s%N)
  start_updater null
  wait_checks 1 60
  SPAN_MS=$((($(date +%s%N) - t0) / 1000000))
  stop_updater
  [[ "$(sha "$BIN")" == "$1" ]] || fail "the undisturbed install did not install the build"
}

# SIGKILL at random moments of installing a large build: the installed file is always one
# whole build, never a mix or a part.
scenario_crash_consistency() {
  local rounds=${1:-20} size_mib=${2:-32} budget=${3:-100}
  head -c $((size_mib << 20)) /dev/urandom >"$SANDBOX_DIR/old"
  head -c $((size_mib << 20)) /dev/urandom >"$SANDBOX_DIR/new"
  local old new
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new")
  build_named() { if [[ "$1" == "$old" ]]; then echo old; else echo new; fi; }
  : >"$SC/units"
  install_build "$SANDBOX_DIR/old"

  # One undisturbed install shows how long a whole check takes.
  publish "$SANDBOX_DIR/new"
  time_one_install "$new"
  local span_ms=$SPAN_MS
  note "one check of a ${size_mib} MiB build takes ${span_ms} ms"

  local installed=$new i replaced=0 kept=0 deadline=$((SECONDS + budget))
  for ((i = 1; i <= rounds && SECONDS < deadline; i++)); do
    local target=$old
    [[ "$installed" == "$old" ]] && target=$new
    publish "$SANDBOX_DIR/$(build_named "$target")"
    local delay_ms=$((RANDOM % (span_ms * 11 / 10 + 1)))
    start_updater null
    sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
    kill -KILL "$UPDATER_PID"
    { wait "$UPDATER_PID"; } 2>/dev/null || true
    local now
    now=$(sha "$BIN")
    if [[ "$now" == "$target" ]]; then
      replaced=$((replaced + 1))
    elif [[ "$now" == "$installed" ]]; then
      kept=$((kept + 1))
    else
      fail "round $i (killed after ${delay_ms} ms): $BIN is neither build: size $(stat -c %s "$BIN" 2>/dev/null || echo missing), sha256 ${now:-none}"
    fi
    # The download is made executable before the rename, so a kill in between can't leave
    # a build that the next check finds current but no unit can run.
    [[ "$(stat -c %a "$BIN")" == 755 ]] || fail "round $i: $BIN left with mode $(stat -c %a "$BIN")"
    installed=$now
  done
  note "$((i - 1)) rounds: replaced $replaced, kept $kept"
  ((i - 1 >= rounds / 2)) || fail "only $((i - 1)) rounds fitted in ${budget}s"

  # After all that, one more run still installs cleanly.
  local target=$old
  [[ "$installed" == "$old" ]] && target=$new
  publish "$SANDBOX_DIR/$(build_named "$target")"
  : >"$LOG"
  run_checks null 1 60
  [[ "$(sha "$BIN")" == "$target" ]] || fail "the final install did not install the build"
  expect_mode "$BIN" 755
  expect_gone "$TMP"
}

# The shipped rotation while the updater runs: the rotated file keeps the first check, and
# the updater makes the log again at its next line (opened to append). Then the log deleted,
# and moved away: each time the next check's first line makes it again.
scenario_log_rotation() {
  local config=${1:?usage: log_rotation LOGROTATE_CONFIG}
  command -v logrotate >/dev/null || fail "logrotate is not installed"
  [[ -f "$config" ]] || fail "no logrotate configuration at $config"
  grep -q "$LOG" "$config" || fail "$config does not name $LOG"
  make_build "$SANDBOX_DIR/new"
  publish "$SANDBOX_DIR/new"
  # logrotate wants a configuration owned by root and not writable by others.
  install -m 0644 "$config" "$SANDBOX_DIR/logrotate.conf"
  start_updater pipe
  wait_checks 1
  logrotate -f -s "$SANDBOX_DIR/logrotate.state" "$SANDBOX_DIR/logrotate.conf" ||
    fail "logrotate failed"
  # The rotated copy may be compressed, depending on the configuration.
  local rotated="" f
  for f in "$LOG".1*; do [[ -e "$f" ]] && rotated=$f && break; done
  [[ -n "$rotated" ]] || fail "no rotated copy of $LOG: /root holds $(ls /root)"
  zcat -f "$rotated" >"$SANDBOX_DIR/rotated"
  expect_gone "$LOG"
  wait_checks_in "$LOG" 1 75
  # Deleted, then moved away, between two checks: each time the next line makes it again.
  local moved=$SANDBOX_DIR/moved.log
  cp "$LOG" "$SANDBOX_DIR/second"
  rm "$LOG"
  wait_checks_in "$LOG" 1 75
  cp "$LOG" "$SANDBOX_DIR/third"
  mv "$LOG" "$moved"
  wait_checks_in "$LOG" 1 75
  stop_updater
  expect_lines "deleted log made again" "$(messages "$SANDBOX_DIR/third")" \
    "Initiating update check..." "Local binary is already up to date. No action needed." "${END[@]}"
  cmp -s "$moved" "$SANDBOX_DIR/third" || fail "the moved log got lines after the move"
  expect_mode "$LOG" "$(stat -c %a "$rotated")"
  [[ "$(tr -d '\000' <"$LOG" | wc -c)" == "$(stat -c %s "$LOG")" ]] ||
    fail "the new log file starts with a hole of zero bytes: it was not opened to append"
  local first second
  first=$(messages "$SANDBOX_DIR/rotated")
  second=$(messages "$SANDBOX_DIR/second")
  expect_lines "rotated file" "$first" "${START[@]}" \
    "Update detected! Local hash: , Remote hash: $(sha "$SANDBOX_DIR/new")" "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
    "Starting service: $A" "Starting service: $B" "${END[@]}"
  expect_lines "new log file" "$second" "Initiating update check..." \
    "Local binary is already up to date. No action needed." "${END[@]}"
  cmp -s <(cat "$SANDBOX_DIR/rotated" "$SANDBOX_DIR/second" "$moved" "$LOG") "$OUT" ||
    fail "the rotated, deleted, moved and new logs differ from standard output"
  return 0
}

wait_checks_in() {  # FILE N LIMIT: like wait_checks, for a file other than the log
  local file=$1 n=$2 limit=$3 deadline=$((SECONDS + $3)) c
  while :; do
    c=$(grep -cE "^$STAMP $DASHES\$" "$file" 2>/dev/null) || true
    ((${c:-0} >= n)) && return
    kill -0 "$UPDATER_PID" 2>/dev/null || fail "the updater exited"
    ((SECONDS < deadline)) || fail "no $n finished checks in $file within ${limit}s"
    sleep 0.1
  done
}

# Started by hand from a folder anyone may write, with a PATH whose empty or relative entries
# name that folder: the systemctl planted there never runs. The stand-in, reached through an
# absolute entry after them, does; with none, the lookup fails as for a missing systemctl.
scenario_working_directory() {
  local cwd=$SANDBOX_DIR/cwd ran=$SANDBOX_DIR/planted-ran stand_in_dir
  stand_in_dir=$(dirname "$(command -v systemctl)")
  mkdir -p "$cwd"
  printf '#!/bin/sh\necho "$*" >>%q\n' "$ran" >"$cwd/systemctl"
  chmod 0755 "$cwd/systemctl"
  two_builds
  # The stand-in itself needs the usual tools after it.
  local c search then=$stand_in_dir:/usr/bin:/bin
  for c in "leading-empty|:$then" "doubled-colon|/nonexistent::$then" "dot|.:$then" \
    "relative|../cwd:./:$then" "trailing-empty|/nonexistent:" "only-relative|.:cwd:"; do
    CASE=${c%%|*} search=${c#*|}
    reset
    rm -f "$ran"
    install_build "$SANDBOX_DIR/old"
    publish "$SANDBOX_DIR/new"
    # The updater itself gets the PATH; this script keeps its own.
    printf '#!/bin/sh\nPATH=%q exec %q\n' "$search" "$UPDATER" >"$SANDBOX_DIR/with-path"
    chmod 0755 "$SANDBOX_DIR/with-path"
    cd "$cwd"
    UPDATER=$SANDBOX_DIR/with-path run_checks pipe 1
    cd - >/dev/null
    [[ ! -e $ran ]] || fail "the systemctl in the working directory ran: $(cat "$ran")"
    case $CASE in
      trailing-empty | only-relative)
        expect_log "${START[@]}" "$detected" \
          "Error finding services: exec: \"systemctl\": executable file not found in \$PATH" \
          "$swapped" "${END[@]}"
        expect_calls
        ;;
      *)
        expect_log "${START[@]}" "$detected" "Stopping service: $A" "Stopping service: $B" \
          "$swapped" "Starting service: $A" "Starting service: $B" "${END[@]}"
        expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
        ;;
    esac
    expect_same "$BIN" "$SANDBOX_DIR/new"
  done
}

# The command line: --help and --version answer, any other argument is refused, and none of
# them opens the log, asks the server, runs systemctl or touches /usr/bin or /run. With
# /root read-only, opening the log would fail with status 1: they never try. An answer that
# cannot be written, to a pipe whose reader is gone, exits with status 1 and says why, and a
# refusal keeps its status 2: the pipe ends neither by SIGPIPE. VERSION and LIMIT are what
# the updaters were built with; SIGNED, the updater built with KEY.pub.
scenario_command_line() {
  local version=${1:?usage: command_line VERSION LIMIT SIGNED KEY} limit=${2:?} signed=${3:?} key=${4:?}
  local id
  id=$(sed -n '1s/^untrusted comment: minisign public key //p' "$key.pub")
  [[ -n "$id" ]] || fail "no key ID in $key.pub"
  local refusal='; see corvanix-updater --help'
  # name|updater|status|stdout (a file to compare with, or "-" for empty)|stderr line
  printf '%s\n' "corvanix-updater $version" "distribution host: $SANDBOX_HOST" \
    "architecture: amd64" "largest build: $limit bytes (UPDATER_MAX_ARTIFACT_SIZE)" \
    "trusted keys: none (builds are installed unsigned)" >"$SANDBOX_DIR/version"
  printf '%s\n' "corvanix-updater $version" "distribution host: $SANDBOX_HOST" \
    "architecture: amd64" "largest build: $limit bytes (UPDATER_MAX_ARTIFACT_SIZE)" \
    "trusted keys: $id (a build is installed only when one of them signed it)" \
    >"$SANDBOX_DIR/version-signed"
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new"
  local old root c
  old=$(sha "$SANDBOX_DIR/old")
  for root in rw ro; do
    for c in help version version_signed unknown short_option empty double_dash \
      help_then_version version_then_more help_closed_pipe version_closed_pipe \
      unknown_closed_pipe; do
      CASE=$c/$root
      reset
      install_build "$SANDBOX_DIR/old"
      publish "$SANDBOX_DIR/new"
      [[ $root == ro ]] && mount -o remount,ro /root
      local updater=$UPDATER want_status=2 want_out=- want_err="" args=() closed=""
      case $c in
        help) args=(--help) want_status=0 want_out=help ;;
        version) args=(--version) want_status=0 want_out="$SANDBOX_DIR/version" ;;
        version_signed)
          updater=$signed args=(--version) want_status=0 want_out="$SANDBOX_DIR/version-signed"
          ;;
        unknown) args=(--bogus) want_err="corvanix-updater: unexpected argument \"--bogus\"$refusal" ;;
        short_option) args=(-h) want_err="corvanix-updater: unexpected argument \"-h\"$refusal" ;;
        empty) args=("") want_err="corvanix-updater: unexpected argument \"\"$refusal" ;;
        double_dash) args=(--) want_err="corvanix-updater: unexpected argument \"--\"$refusal" ;;
        help_then_version)
          args=(--help --version)
          want_err="corvanix-updater: unexpected argument \"--version\"$refusal"
          ;;
        version_then_more)
          args=(--version x y)
          want_err="corvanix-updater: unexpected argument \"x\"$refusal"
          ;;
        help_closed_pipe | version_closed_pipe)
          args=("--${c%_closed_pipe}") closed=stdout want_status=1
          want_err="corvanix-updater: write standard output: broken pipe"
          ;;
        unknown_closed_pipe) args=(--bogus) closed=stderr ;;
      esac
      # A FIFO opened for writing once its only reader is closed: a pipe no one reads.
      local fifo=$SANDBOX_DIR/closed-pipe rw w
      rm -f "$fifo"
      mkfifo "$fifo"
      exec {rw}<>"$fifo"
      exec {w}>"$fifo"
      exec {rw}<&-
      rm -f "$fifo"
      # Descriptors, not /dev/fd paths: opening the pipe's path again would wait for a reader.
      local o e out err st=0
      exec {o}>"$OUT" {e}>"$SANDBOX_DIR/stderr"
      out=$o err=$e
      [[ $closed == stdout ]] && out=$w
      [[ $closed == stderr ]] && err=$w
      # SIGPIPE as a shell leaves it, whatever this script was started with.
      timeout 10 env --default-signal=PIPE "$updater" "${args[@]}" 1>&"$out" 2>&"$err" || st=$?
      exec {w}>&- {o}>&- {e}>&-
      ((st == want_status)) || fail "exit status $st, expected $want_status"
      case $want_out in
        -) [[ ! -s "$OUT" ]] || fail "standard output: $(head -c 300 "$OUT")" ;;
        help)
          [[ "$(head -n 1 "$OUT")" == "Usage: corvanix-updater" ]] ||
            fail "help starts \"$(head -n 1 "$OUT")\""
          local text
          for text in "https://$SANDBOX_HOST/files/corvanix/corvanix_amd64" "$LOG" \
            "takes no arguments" "--version" "See man 8 corvanix-updater."; do
            grep -qF -- "$text" "$OUT" || fail "help does not say \"$text\""
          done
          ;;
        *) expect_same "$OUT" "$want_out" ;;
      esac
      if [[ -n $want_err ]]; then
        expect_lines "standard error" "$(cat "$SANDBOX_DIR/stderr")" "$want_err"
      else
        [[ ! -s "$SANDBOX_DIR/stderr" ]] || fail "standard error: $(head -c 300 "$SANDBOX_DIR/stderr")"
      fi
      [[ "$(ls -A /root)" == "$SANDBOX_ROOT_KEPT" ]] || fail "/root is no longer empty: $(ls -A /root)"
      expect_gone /run/corvanix-updater
      expect_gone "$TMP"
      expect_same "$BIN" "$SANDBOX_DIR/old"
      [[ "$(sha "$BIN")" == "$old" ]] || fail "$BIN changed"
      expect_requests 0
      expect_calls
    done
  done

  # No argument: the run it always was.
  CASE=no_arguments
  reset
  run_checks pipe 1
  expect_log "${START[@]}" "Error downloading file: bad status: 404 Not Found" "${END[@]}"
  expect_same "$OUT" "$LOG"
  [[ ! -s "$SANDBOX_DIR/stderr" ]] || fail "standard error: $(head -c 300 "$SANDBOX_DIR/stderr")"
}

# shellcheck source-path=SCRIPTDIR source=fault_scenarios.sh
source "$here/fault_scenarios.sh"
# shellcheck source-path=SCRIPTDIR source=signature_scenarios.sh
source "$here/signature_scenarios.sh"
# shellcheck source-path=SCRIPTDIR source=observed_scenarios.sh
source "$here/observed_scenarios.sh"
# shellcheck source-path=SCRIPTDIR source=fault_campaign.sh
source "$here/fault_campaign.sh"

declare -F "scenario_$SCENARIO" >/dev/null || fail "unknown scenario $SCENARIO"
t0=$SECONDS
"scenario_$SCENARIO" "$@"
CASE=""
note "passed in $((SECONDS - t0))s"
