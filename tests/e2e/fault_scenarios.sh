# Faults from outside the updater, end-to-end on the real binary in the sandbox: a full or
# read-only disk, a misbehaving server, a hanging or killed systemctl, a full log disk,
# kills at random moments, a closed standard output. Sourced by scenarios.sh, whose helpers
# and variables it uses.
# shellcheck shell=bash disable=SC2034,SC2153  # its globals are set and read there

GET_ERROR="Error downloading file: Get \"https://$SANDBOX_HOST/files/corvanix/corvanix_amd64\": "
STANDIN=$SANDBOX_DIR/bin/systemctl

# The size option a tmpfs has now, to put back after shrinking it (it can't be unlimited).
tmpfs_size() { echo "size=$(df -B1 --output=size "$1" | tail -n 1 | tr -d ' ')"; }

# Makes the server answer the artifact's path as ROUTE (see https_server.py); none: serve it.
server_fault() { if [[ -n "${1:-}" ]]; then echo "$1" >"$PUB.fault"; else rm -f "$PUB.fault"; fi; }

# Runs HOOK (a script body, $1 the unit) after each successful systemctl VERB call.
standin_hook() {
  local verb=$1 body=$2
  echo "$SANDBOX_DIR/hooks.out" >"$SC/echo-to"
  printf '#!/bin/bash\n%s\n' "$body" >"$SC/on-$verb"
  chmod 0755 "$SC/on-$verb"
}
no_standin_hooks() { rm -f "$SC"/on-* "$SC/echo-to"; }

# Waits, bounded, until no systemctl stand-in is running: one the killed updater had just
# started would otherwise record its call in the middle of the next run's.
wait_standins_gone() {
  local deadline=$((SECONDS + 10))
  while pgrep -f "^/bin/bash $STANDIN " >/dev/null; do
    ((SECONDS < deadline)) || fail "a systemctl stand-in is still running after 10s"
    sleep 0.02
  done
}

# Units a "stop" call in FILE was not followed by a "start" call for, one a line.
units_left_stopped() {
  awk '$1 == "stop" { down[$2] = 1 } $1 == "start" { delete down[$2] }
       END { for (u in down) print u }' "$@" | sort
}

# Runs the updater under strace for one check, with output to a file, failing the calls that
# INJECT (strace's -e inject= argument) names, on PATH only; then ends it in its pause, as
# stop_updater does. Fails unless the fault landed: its trace is in $SANDBOX_DIR/strace. Only
# the main thread is traced, which makes every call on the updater's own files but the
# download's.
run_traced_check() {  # INJECT PATH
  RUN_START=$(date '+%Y/%m/%d %H:%M:%S')
  CAT_PID=""
  # The shell tells its process ID, which the updater keeps when the shell execs it.
  rm -f "$SANDBOX_DIR/traced.pid"
  # shellcheck disable=SC2016  # the inner shell's variables
  strace -qq -o "$SANDBOX_DIR/strace" -e "inject=$1" -P "$2" -- \
    /bin/sh -c 'echo $$ >"$0.new" && mv "$0.new" "$0" && exec "$1"' "$SANDBOX_DIR/traced.pid" \
    "$UPDATER" >"$OUT" 2>"$SANDBOX_DIR/stderr" &
  WAIT_PID=$!
  local i
  for i in $(seq 200); do
    [[ -s "$SANDBOX_DIR/traced.pid" ]] && break
    sleep 0.05
  done
  UPDATER_PID=$(cat "$SANDBOX_DIR/traced.pid" 2>/dev/null) ||
    fail "strace did not start the updater: $(cat "$SANDBOX_DIR/stderr")"
  wait_checks 1 30
  stop_updater
  grep -q INJECTED "$SANDBOX_DIR/strace" ||
    fail "the fault $1 never landed on $2: $(head -c 2000 "$SANDBOX_DIR/strace")"
}

# The first check has ended and the process goes on into its pause: alive a moment later,
# and it then dies of the SIGTERM that stop_updater sends (not of anything earlier).
expect_still_running() {
  sleep 0.3
  kill -0 "$UPDATER_PID" 2>/dev/null || fail "the updater is gone after its first check"
}

expect_untouched() {  # FILE SHA MTIME MODE
  [[ "$(sha "$1")" == "$2" ]] || fail "$1 changed: sha256 $(sha "$1"), expected $2"
  [[ "$(stat -c %Y "$1")" == "$3" ]] || fail "$1 was touched"
  expect_mode "$1" "$4"
}

# Once the download has written its first MiB, fills the file system of /usr/bin (through
# a file beside the overlay's upper layer, on the same tmpfs) to 1.5 MiB above the reserve of
# a 4 MiB one, then lets the server send the rest.
fill_disk_meanwhile() {
  local deadline=$((SECONDS + 20))
  while (($(stat -c %s "$TMP" 2>/dev/null || echo 0) < (1 << 20))); do
    ((SECONDS < deadline)) || fail "the download did not reach 1 MiB"
    sleep 0.02
  done
  local avail
  avail=$(df -B1 --output=avail "$SANDBOX_DIR/ovl" | tail -n 1)
  head -c $((avail - 204 * 1024 - (3 << 19))) /dev/zero >"$SANDBOX_DIR/ovl/filler"
  touch "$SANDBOX_DIR/docroot/gate"
}

# A download that fails from outside: the check ends with the error, nothing is stopped,
# the installed build stays as it was, and the process goes on. LIMIT: the largest build the
# updater was built to download, in bytes.
scenario_download_faults() {
  local limit=${1:?usage: download_faults LIMIT}
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new" $((8 << 20))
  local old c
  old=$(sha "$SANDBOX_DIR/old")
  local ovl_size
  ovl_size=$(tmpfs_size "$SANDBOX_DIR/ovl")
  for c in reserve_announced reserve_chunked reserve_filled_meanwhile over_limit read_only \
    read_only_stale_download reset garbage cut_short unframed hostile_reason; do
    CASE=$c
    reset
    install_build "$SANDBOX_DIR/old"
    touch -d '2020-01-01 00:00:00' "$BIN"
    local mtime
    mtime=$(stat -c %Y "$BIN")
    publish "$SANDBOX_DIR/new"
    # exact: the whole line; else the text after GET_ERROR must match cause (a regex).
    # tmp: what the temporary path holds afterwards: absent, stale (as before), or a partial
    # download of N bytes of byte B ("N B"). (A FIFO there is no fault: own_paths.)
    # avail: the free space on /usr/bin to be found again afterwards; by default as it is
    # when the updater starts.
    local exact="" cause="" tmp=absent during="" avail=""
    case $c in
      reserve_announced | reserve_chunked)
        # The overlay's upper layer, where writes to /usr/bin land, gets 4 MiB, of which 5 %
        # (204 KiB, in whole KiB) stays free; the build is 8 MiB, sent with its length, or
        # chunked so that only writing it shows it does not fit. What was written is removed.
        mount -o remount,size=4m "$SANDBOX_DIR/ovl"
        [[ $c == reserve_chunked ]] && server_fault /chunked/$((8 << 20))
        cause='^the build would leave less than 204 KiB free on /usr/bin$'
        ;;
      reserve_filled_meanwhile)
        # Something else fills the disk in the middle of the download, to 1.5 MiB above the
        # reserve: the download notices before it takes the disk below the reserve (let
        # alone fills it) though it had found room for all of it at first.
        mount -o remount,size=4m "$SANDBOX_DIR/ovl"
        rm -f "$SANDBOX_DIR/docroot/gate"
        server_fault "/gated-chunked/$((1 << 20))/gate/$((2 << 20))"
        during=fill_disk_meanwhile
        cause='^the build would leave less than 204 KiB free on /usr/bin$'
        ;;
      over_limit)
        # Announced one byte over the limit: refused before a byte is written, and an earlier
        # download's leftover goes too, as it would hold the space the refusal protects.
        avail=$(df -B1 --output=avail "$SANDBOX_DIR/ovl" | tail -n 1)
        head -c 5000 /dev/urandom >"$TMP"
        server_fault "/short/$((limit + 1))/100000"
        cause="^the build is larger than the limit of $limit bytes \\(UPDATER_MAX_ARTIFACT_SIZE\\)\$"
        ;;
      read_only | read_only_stale_download)
        if [[ $c == read_only_stale_download ]]; then
          head -c 5000 /dev/urandom >"$TMP"
          cp "$TMP" "$SANDBOX_DIR/stale"
          tmp=stale
        fi
        mount --bind /usr/bin /usr/bin
        mount -o remount,bind,ro /usr/bin
        exact="Error downloading file: open $TMP: read-only file system"
        ;;
      reset) server_fault /reset; cause='^Recv failure: Connection reset by peer$' tmp="1000 z" ;;
      garbage) server_fault /garbage; cause='^Received HTTP/0\.9 when not allowed$' ;;
      cut_short)
        server_fault /short/500000/1200
        cause='^transfer closed with 498800 bytes remaining to read$' tmp="1200 x"
        ;;
      unframed)
        # No length, no chunks, and the connection cut halfway: nothing tells it from whole.
        server_fault /unframed/500000/cut
        cause="^response body has neither a length nor chunked coding, so its end can't be verified\$"
        ;;
      hostile_reason)
        # On the wire: C2 9B (U+009B, CSI to a terminal that honours C1 codes) twice, then a
        # byte that is no UTF-8 and a backslash of the server's own (the server sends the
        # reason as Latin-1, so U+00C2 is the byte C2).
        server_fault "/status/500/%C3%82%C2%9B2J%C3%82%C2%9B31mOWNED_%C3%BF%5Cx1b"
        exact='Error downloading file: bad status: 500 \xc2\x9b2J\xc2\x9b31mOWNED \xff\\x1b'
        ;;
    esac
    [[ -n $avail ]] || avail=$(df -B1 --output=avail "$SANDBOX_DIR/ovl" | tail -n 1)
    start_updater pipe
    [[ -z $during ]] || $during
    wait_checks 1
    expect_still_running
    stop_updater
    rm -f "$SANDBOX_DIR/ovl/filler"
    # Unless it kept a partial download, whatever the download took of the disk it gave back.
    [[ $tmp == *" "* || $(df -B1 --output=avail "$SANDBOX_DIR/ovl" | tail -n 1) == "$avail" ]] ||
      fail "free space on /usr/bin went from $avail to $(df -B1 --output=avail "$SANDBOX_DIR/ovl" | tail -n 1)"
    local got
    got=$(messages "$LOG" | sed -n 4p)
    if [[ -n "$exact" ]]; then
      [[ "$got" == "$exact" ]] || fail "expected \"$exact\", got \"$got\""
    else
      [[ "$got" == "$GET_ERROR"* && "${got#"$GET_ERROR"}" =~ $cause ]] ||
        fail "expected \"$GET_ERROR\" and a cause matching /$cause/, got \"$got\""
    fi
    note "$got"
    expect_log "${START[@]}" "$got" "${END[@]}"
    expect_same "$OUT" "$LOG"
    if [[ $c == hostile_reason ]] && LC_ALL=C grep -q $'[\x80-\xff]' "$LOG"; then
      fail "a byte of the reason phrase reached the log unescaped"
    fi
    expect_calls
    expect_requests 1
    expect_untouched "$BIN" "$old" "$mtime" 755
    case $tmp in
      absent) expect_gone "$TMP" ;;
      stale) expect_same "$TMP" "$SANDBOX_DIR/stale" ;;
      *)
        expect_lines "partial download" "$(cat "$TMP")" "$(head -c "${tmp% *}" /dev/zero | tr '\0' "${tmp#* }")"
        expect_mode "$TMP" 600
        ;;
    esac
    server_fault ""
    # Lazily: umount runs from /usr/bin, so the read-only mount is busy while it runs.
    while findmnt -n --mountpoint /usr/bin -o OPTIONS | grep -q '^ro'; do umount -l /usr/bin; done
    [[ "$(findmnt -n -o FSTYPE --mountpoint /usr/bin)" == overlay ]] || fail "lost the overlay"
    rm -f "$TMP"
    mount -o "remount,$ovl_size" "$SANDBOX_DIR/ovl"
  done
}

# systemctl that hangs or dies of a signal: the updater waits for each call, reports what
# ended it, and goes on with the next unit in order.
scenario_systemctl_faults() {
  local old new detected swapped c
  two_builds
  for c in stop_hangs stop_killed start_killed; do
    CASE=$c
    reset
    no_standin_hooks
    install_build "$SANDBOX_DIR/old"
    publish "$SANDBOX_DIR/new"
    local log=() calls=()
    case $c in
      stop_hangs)
        # Records when the call returns, so the calls show whether the next one waited.
        standin_hook stop "[[ \$1 == $A ]] || exit 0; sleep 5; echo \"returned from stop $A\" >>'$SC/calls'"
        log=("Stopping service: $A" "Stopping service: $B" "$swapped"
          "Starting service: $A" "Starting service: $B")
        calls=("stop $A" "returned from stop $A" "stop $B" "start $A" "start $B")
        ;;
      stop_killed)
        standin_hook stop "[[ \$1 == $A ]] && kill -KILL \$PPID"
        log=("Stopping service: $A" "Warning: failed to stop $A: signal: killed"
          "Stopping service: $B" "$swapped" "Starting service: $A" "Starting service: $B"
          "Warning: $A was not stopped and may still run the earlier build")
        calls=("stop $A" "stop $B" "start $A" "start $B")
        ;;
      start_killed)
        standin_hook start "[[ \$1 == $A ]] && kill -KILL \$PPID"
        log=("Stopping service: $A" "Stopping service: $B" "$swapped" "Starting service: $A"
          "Warning: failed to start $A: signal: killed" "Starting service: $B")
        calls=("stop $A" "stop $B" "start $A" "start $B")
        ;;
    esac
    start_updater pipe
    wait_checks 1 30
    expect_still_running
    stop_updater
    expect_log "${START[@]}" "$detected" "${log[@]}" "${END[@]}"
    expect_calls "$LIST_UNITS" "${calls[@]}"
    expect_same "$BIN" "$SANDBOX_DIR/new"
    expect_mode "$BIN" 755
    expect_gone "$TMP"
    if [[ $c == stop_hangs ]]; then
      local t1 t2
      t1=$(date -d "$(grep -F "Stopping service: $A" "$LOG" | cut -c1-19)" +%s)
      t2=$(date -d "$(grep -F "Stopping service: $B" "$LOG" | cut -c1-19)" +%s)
      ((t2 - t1 >= 5 && t2 - t1 <= 7)) ||
        fail "the next unit was stopped $((t2 - t1))s after the hanging call began, expected 5"
    fi
  done
  no_standin_hooks
}

# Room in the log file's last page (tmpfs gives out whole pages) before its disk is full.
# Shrinks /root to 1 MiB, leaves the log with ROOM bytes to grow into and fills the rest.
fill_log_disk() {
  local room=$1 page
  page=$(getconf PAGESIZE)
  mount -o remount,size=1m /root
  head -c $((page - room)) /dev/urandom | tr -c 'a-z\n' 'x' >"$LOG"
  LOG_SKIP=$(stat -c %s "$LOG")
  cp "$LOG" "$SANDBOX_DIR/earlier"
  local st=0
  head -c 2m /dev/zero >/root/filler 2>/dev/null || st=$?
  ((st != 0)) || fail "/root did not fill up: the size limit did not take"
  # Not even one more byte may fit after the log's page.
  if printf x >/root/probe 2>/dev/null && [[ -s /root/probe ]]; then
    fail "/root still has room after filling it"
  fi
  rm -f /root/probe
}

# The log file kept its earlier content and got exactly ROOM bytes more: the start of what
# standard output got, cut where the disk filled up.
expect_log_prefix_of_stdout() {
  [[ "$(head -c "$LOG_SKIP" "$LOG" | sha256sum)" == "$(sha256sum <"$SANDBOX_DIR/earlier")" ]] ||
    fail "the log file's earlier content changed"
  local got want
  got=$(($(stat -c %s "$LOG") - LOG_SKIP))
  want=$1
  ((got == want)) || fail "the log file got $got new bytes, expected $want (the room left)"
  cmp -s <(tail -c +$((LOG_SKIP + 1)) "$LOG") <(head -c "$got" "$OUT") ||
    fail "what the log file got is not the start of standard output"
}

# The log file's disk fills up: the log file keeps what fitted, standard output gets every
# line, and the check goes on.
scenario_log_disk_full() {
  make_build "$SANDBOX_DIR/new"
  local new c
  new=$(sha "$SANDBOX_DIR/new")
  local root_size
  root_size=$(tmpfs_size /root)
  for c in 300 0; do
    CASE="room_$c"
    reset
    publish "$SANDBOX_DIR/new"
    fill_log_disk "$c"
    start_updater pipe
    wait_checks_in "$OUT" 1 20
    expect_still_running
    stop_updater
    expect_lines "standard output" "$(messages "$OUT")" "${START[@]}" \
      "Update detected! Local hash: , Remote hash: $new" "Stopping service: $A" \
      "Stopping service: $B" "Binary updated successfully at $BIN" "Starting service: $A" \
      "Starting service: $B" "${END[@]}"
    expect_log_prefix_of_stdout "$c"
    expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
    expect_same "$BIN" "$SANDBOX_DIR/new"
    rm -f /root/filler
    mount -o "remount,$root_size" /root
  done
}

# The one minute-long fault scenario. The server stalls after the headers and a few bytes:
# the download gives up after the built-in 60s, and the process goes on. Meanwhile the log's
# disk fills up. A minute later the next check runs and installs the build, told on
# standard output alone.
scenario_stall_next_check() {
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new"
  local old new
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new")
  install_build "$SANDBOX_DIR/old"
  local mtime
  mtime=$(stat -c %Y "$BIN")
  publish "$SANDBOX_DIR/new"
  server_fault /stall-body/100
  fill_log_disk 300
  start_updater pipe
  local deadline=$((SECONDS + 20)) t_req t_err
  until [[ -s "$SANDBOX_DIR/requests.log" ]]; do
    ((SECONDS < deadline)) || fail "no request within 20s"
    sleep 0.05
  done
  t_req=$(date +%s%N)
  deadline=$((SECONDS + 75))
  until grep -qF "$GET_ERROR" "$OUT"; do
    kill -0 "$UPDATER_PID" 2>/dev/null || fail "the updater died during the stall"
    ((SECONDS < deadline)) || fail "no download error within 75s of the request"
    sleep 0.05
  done
  t_err=$(date +%s%N)
  local stalled_ms=$(((t_err - t_req) / 1000000))
  note "the stalled download failed after ${stalled_ms} ms"
  ((stalled_ms >= 59500 && stalled_ms <= 63000)) ||
    fail "the stalled download failed after ${stalled_ms} ms, expected about 60 s"
  expect_mode "$TMP" 600
  [[ "$(cat "$TMP")" == yyyyyyyyyy ]] || fail "$TMP does not hold the 10 bytes sent before the stall"
  server_fault ""
  wait_checks_in "$OUT" 1 5
  expect_untouched "$BIN" "$old" "$mtime" 755
  expect_calls
  wait_checks_in "$OUT" 2 75
  stop_updater
  expect_lines "standard output" "$(messages "$OUT")" "${START[@]}" \
    "${GET_ERROR}no data received from the server within the time allowed" "${END[@]}" \
    "Initiating update check..." "Update detected! Local hash: $old, Remote hash: $new" \
    "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
    "Starting service: $A" "Starting service: $B" "${END[@]}"
  expect_log_prefix_of_stdout 300
  expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
  expect_requests 2
  expect_same "$BIN" "$SANDBOX_DIR/new"
  expect_mode "$BIN" 755
  expect_gone "$TMP"
}

# SIGTERM or SIGKILL at random moments of runs that each have a build to install. After
# each kill, the units systemctl was told about must be where the installation had got to
# (a stop with no start only inside it), the installed file one whole build, and the record
# of stopped units there, whole, whenever a unit was left stopped. A restarted updater then
# repairs: its first check starts the recorded units again first, then installs while the
# fingerprints differ or finds the build current; afterwards no unit is left stopped.
scenario_random_kills() {
  local rounds=${1:-20} size_mib=${2:-8} budget=${3:-90}
  head -c $((size_mib << 20)) /dev/urandom >"$SANDBOX_DIR/b0"
  head -c $((size_mib << 20)) /dev/urandom >"$SANDBOX_DIR/b1"
  local sums=("$(sha "$SANDBOX_DIR/b0")" "$(sha "$SANDBOX_DIR/b1")")
  local full=("$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B")
  # Standard output is the null device, a character device: a manual run.
  local start=("$MANUAL" "${START[1]}")
  install_build "$SANDBOX_DIR/b0"

  # One undisturbed install shows how long a run takes up to the end of its check.
  publish "$SANDBOX_DIR/b1"
  time_one_install "${sums[1]}"
  local span_ms=$SPAN_MS
  expect_calls "${full[@]}"
  expect_gone "$RECORD"
  note "one run of a ${size_mib} MiB build takes ${span_ms} ms to the end of its check"

  local installed=1 i n_calls inside=0 replaced=0 repaired=0 current=0 recovered=0
  local deadline=$((SECONDS + budget)) first_sig=$((RANDOM % 2))
  for ((i = 1; i <= rounds && SECONDS < deadline; i++)); do
    CASE="round $i"
    local target=$((1 - installed))
    publish "$SANDBOX_DIR/b$target"
    : >"$SC/calls"
    : >"$LOG"
    # Spread over the whole run: round i lands somewhere in the i-th slice of it.
    local slice=$((span_ms * 11 / 10 / rounds))
    local delay_ms=$(((i - 1) * slice + RANDOM % (slice + 1)))
    local sig=TERM
    (((i + first_sig) % 2)) && sig=KILL
    start_updater null
    sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
    kill -"$sig" "$UPDATER_PID"
    local st=0
    { wait "$UPDATER_PID"; } 2>/dev/null || st=$?
    ((st == 128 + $(kill -l "$sig"))) || fail "killed with SIG$sig after ${delay_ms} ms: wait status $st"
    wait_standins_gone

    # Where the kill landed, from what systemctl was asked and what is installed.
    local calls now
    calls=$(cat "$SC/calls")
    local -a made
    mapfile -t made <"$SC/calls"
    n_calls=${#made[@]}
    ((n_calls <= 5)) || fail "SIG$sig after ${delay_ms} ms: more calls than one installation makes: $calls"
    expect_lines "systemctl calls up to SIG$sig after ${delay_ms} ms (a prefix of one installation)" \
      "$calls" "${full[@]:0:n_calls}"
    now=$(sha "$BIN")
    [[ "$now" == "${sums[installed]}" || "$now" == "${sums[target]}" ]] ||
      fail "SIG$sig after ${delay_ms} ms: $BIN is neither build: size $(stat -c %s "$BIN" 2>/dev/null || echo missing)"
    expect_mode "$BIN" 755
    local swapped=0
    [[ "$now" == "${sums[target]}" ]] && swapped=1
    # The swap comes after both stops and before any start.
    ((swapped == 0 || n_calls >= 3)) || fail "the build was swapped before the units were stopped: $calls"
    ((swapped == 1 || n_calls <= 3)) || fail "units were started before the build was swapped: $calls"
    replaced=$((replaced + swapped))

    # The record: written after the listing and before the first stop, whole; there whenever
    # a unit was left stopped.
    local left had_record=0
    left=$(units_left_stopped "$SC/calls")
    [[ -z "$left" ]] || inside=$((inside + 1))
    if [[ -e "$RECORD" ]]; then
      had_record=1
      ((n_calls >= 1)) || fail "SIG$sig after ${delay_ms} ms: a record before the units were listed"
      expect_lines "the record of stopped units" "$(cat "$RECORD"; echo .)" "$A" "$B" "."
    else
      [[ -z "$left" ]] ||
        fail "SIG$sig after ${delay_ms} ms, calls: $(tr '\n' ',' <"$SC/calls"); left stopped with no record: $left"
    fi

    # The repair: the restarted updater's start-up and its first check.
    cp "$SC/calls" "$SANDBOX_DIR/killed-calls"
    : >"$SC/calls"
    : >"$LOG"
    run_checks null 1 60
    local log=("${start[@]}" "Initiating update check...") restart_calls=()
    if ((had_record)); then
      recovered=$((recovered + 1))
      log+=("$INTERRUPTED" "Starting service: $A" "Starting service: $B")
      restart_calls+=("start $A" "start $B")
    fi
    if ((swapped)); then
      current=$((current + 1))
      log+=("Local binary is already up to date. No action needed.")
    else
      repaired=$((repaired + 1))
      log+=("Update detected! Local hash: ${sums[installed]}, Remote hash: ${sums[target]}" \
        "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
        "Starting service: $A" "Starting service: $B")
      restart_calls+=("${full[@]}")
    fi
    expect_log "${log[@]}" "${END[@]}"
    expect_calls "${restart_calls[@]}"
    left=$(units_left_stopped "$SANDBOX_DIR/killed-calls" "$SC/calls")
    [[ -z "$left" ]] ||
      fail "SIG$sig after ${delay_ms} ms, calls: $(tr '\n' ',' <"$SANDBOX_DIR/killed-calls"); after the restarted updater's check these units are still stopped: $left"
    [[ "$(sha "$BIN")" == "${sums[target]}" ]] || fail "the restarted updater did not install the build"
    expect_mode "$BIN" 755
    expect_gone "$TMP"
    expect_gone "$RECORD"
    installed=$target
  done
  CASE=""
  note "$((i - 1)) rounds: killed with units stopped $inside, after the swap $replaced; the restart started recorded units $recovered times, then installed $repaired, found current $current"
  ((i - 1 >= rounds / 2)) || fail "only $((i - 1)) of $rounds rounds fitted in ${budget}s"
  ((inside > 0)) || fail "no kill landed while units were stopped: nothing was tested there"
}

# A second updater started by hand while the service's one is installing and waits on a
# slow stop: it waits for the first one's check to end, then finds the build current. One
# installation's calls, the build whole, and each run's own output telling what it did.
scenario_two_instances() {
  local old new detected swapped
  two_builds
  install_build "$SANDBOX_DIR/old" 0700
  publish "$SANDBOX_DIR/new"
  standin_hook stop "[[ \$1 == $A ]] && sleep 3; exit 0"
  start_updater pipe
  local first=$UPDATER_PID first_wait=$WAIT_PID first_cat=$CAT_PID
  local deadline=$((SECONDS + 20))
  until grep -qx "stop $A" "$SC/calls"; do
    ((SECONDS < deadline)) || fail "the first updater did not stop $A within 20s"
    sleep 0.02
  done
  local out2=$SANDBOX_DIR/stdout2
  "$UPDATER" >"$out2" 2>"$SANDBOX_DIR/stderr2" &
  UPDATER_PID=$! WAIT_PID=$! CAT_PID=""
  wait_checks_in "$out2" 1 30
  stop_updater
  UPDATER_PID=$first WAIT_PID=$first_wait CAT_PID=$first_cat
  wait_checks_in "$OUT" 1 5
  stop_updater
  no_standin_hooks

  expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
  expect_same "$BIN" "$SANDBOX_DIR/new"
  expect_mode "$BIN" 755
  expect_gone "$TMP"
  expect_gone "$RECORD"
  expect_requests 2
  expect_lines "the first updater's output" "$(messages "$OUT")" "${START[@]}" "$detected" \
    "Stopping service: $A" "Stopping service: $B" "$swapped" "Starting service: $A" \
    "Starting service: $B" "${END[@]}"
  # The second one waited at the start of its check, where it would otherwise have taken the
  # first one's record for an interrupted installation.
  local -a second_lines
  mapfile -t second_lines < <(messages "$out2")
  local waited=${second_lines[4]:-}
  [[ "$waited" =~ ^Got\ the\ lock\ after\ waiting\ ([0-9]+)\.([0-9])\ s\;\ going\ on$ ]] ||
    fail "the second updater's fifth line is \"$waited\", expected the time it waited"
  local tenths=$((BASH_REMATCH[1] * 10 + BASH_REMATCH[2]))
  # The second started at the beginning of the first one's 3 s stop.
  ((tenths >= 15 && tenths <= 100)) || fail "the second updater waited ${tenths}00 ms, expected about 3 s"
  note "$waited"
  expect_lines "the second updater's output" "$(messages "$out2")" "${START[0]}" "${START[1]}" \
    "Initiating update check..." \
    "Another updater is running a check; waiting for it to end (lock /run/corvanix-updater/lock)..." \
    "$waited" "Local binary is already up to date. No action needed." "${END[@]}"
  # The shared log file got both runs' lines, each whole.
  expect_lines "the log file's lines" "$(sort "$LOG")" "$(sort "$OUT" "$out2")"
  [[ "$(stat -c %a /run/corvanix-updater)" == 700 ]] || fail "/run/corvanix-updater is not private"
}

# Standard output closed at start: the run counts as a background one, and no descriptor
# of ours takes number 1, so the log file gets each line once. Commands still run.
scenario_stdout_closed() {
  make_build "$SANDBOX_DIR/new"
  local new c
  new=$(sha "$SANDBOX_DIR/new")
  for c in stdout all_three; do
    CASE=$c
    reset
    publish "$SANDBOX_DIR/new"
    RUN_START=$(date '+%Y/%m/%d %H:%M:%S')
    case $c in
      stdout) "$UPDATER" >&- 2>"$SANDBOX_DIR/stderr" & ;;
      all_three) "$UPDATER" <&- >&- 2>&- & ;;
    esac
    UPDATER_PID=$! WAIT_PID=$! CAT_PID=""
    wait_checks 1
    expect_still_running
    stop_updater
    expect_log "${START[@]}" "Update detected! Local hash: , Remote hash: $new" \
      "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
      "Starting service: $A" "Starting service: $B" "${END[@]}"
    expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
    expect_same "$BIN" "$SANDBOX_DIR/new"
  done
}

# Started by a parent that ignores SIGCHLD and SIGHUP and blocks SIGTERM and SIGINT, as a
# careless supervisor or nohup may leave them: commands are still waited for (with SIGCHLD
# ignored the kernel reaps them and every call looks failed), the blocked signals reach it
# again, and the ignored hang-up stays ignored.
scenario_inherited_signals() {
  make_build "$SANDBOX_DIR/new"
  publish "$SANDBOX_DIR/new"
  local new
  new=$(sha "$SANDBOX_DIR/new")
  RUN_START=$(date '+%Y/%m/%d %H:%M:%S')
  # shellcheck disable=SC2016  # perl's variables, not the shell's
  perl -MPOSIX -e '$SIG{CHLD} = $SIG{HUP} = "IGNORE";
    sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM, SIGINT)) or die "sigprocmask: $!";
    exec { $ARGV[0] } @ARGV or die "exec: $!"' "$UPDATER" >"$OUT" 2>"$SANDBOX_DIR/stderr" &
  UPDATER_PID=$! WAIT_PID=$! CAT_PID=""
  wait_checks 1
  expect_still_running
  local blocked ignored
  blocked=$(awk '$1 == "SigBlk:" { print $2 }' "/proc/$UPDATER_PID/status")
  ignored=$(awk '$1 == "SigIgn:" { print $2 }' "/proc/$UPDATER_PID/status")
  ((16#$blocked == 0)) || fail "signals still blocked: SigBlk $blocked"
  (((16#$ignored >> ($(kill -l CHLD) - 1) & 1) == 0)) || fail "SIGCHLD still ignored: SigIgn $ignored"
  (((16#$ignored >> ($(kill -l HUP) - 1) & 1) == 1)) || fail "SIGHUP no longer ignored: SigIgn $ignored"
  kill -HUP "$UPDATER_PID"
  expect_still_running
  stop_updater
  expect_log "${START[@]}" "Update detected! Local hash: , Remote hash: $new" \
    "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
    "Starting service: $A" "Starting service: $B" "${END[@]}"
  expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
  expect_same "$BIN" "$SANDBOX_DIR/new"
  expect_same "$OUT" "$LOG"

  # Under nohup, a hang-up during an installation is no request either: while the first
  # unit stops, the installation goes on, unacknowledged, and so does the updater after it.
  CASE=sighup_ignored_during_stop
  reset
  make_build "$SANDBOX_DIR/newer"
  publish "$SANDBOX_DIR/newer"
  new=$(sha "$SANDBOX_DIR/newer")
  # shellcheck disable=SC2016  # the hook's variables, not this shell's
  standin_hook stop '[[ $1 == '"$A"' ]] || exit 0
updater=$(ps -o ppid= -p "$PPID" | tr -d " ")
kill -HUP "$updater" && echo "hang-up sent to $updater"'
  RUN_START=$(date '+%Y/%m/%d %H:%M:%S')
  nohup "$UPDATER" >"$OUT" 2>"$SANDBOX_DIR/stderr" &
  UPDATER_PID=$! WAIT_PID=$! CAT_PID=""
  wait_checks 1
  expect_still_running
  stop_updater
  no_standin_hooks
  grep -q "hang-up sent to $UPDATER_PID" "$SANDBOX_DIR/hooks.out" ||
    fail "no hang-up sent during the stop: $(cat "$SANDBOX_DIR/hooks.out")"
  expect_log "${START[@]}" "Update detected! Local hash: , Remote hash: $new" \
    "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
    "Starting service: $A" "Starting service: $B" "${END[@]}"
  expect_same "$BIN" "$SANDBOX_DIR/newer"

  # A terminal's hang-up reaches its whole process group, the command the updater waits for
  # too. Under nohup the listing ignores it as the updater does: it finishes, and the units it
  # lists are stopped and started around the new build.
  CASE=sighup_to_group_during_listing
  reset
  make_build "$SANDBOX_DIR/newest"
  publish "$SANDBOX_DIR/newest"
  new=$(sha "$SANDBOX_DIR/newest")
  rm -f "$SANDBOX_DIR/hooks.out"
  # shellcheck disable=SC2016  # the hook's variables, not this shell's
  standin_hook list-units 'group=$(ps -o pgid= -p $$ | tr -d " ")
kill -HUP -- "-$group" && echo "hang-up sent to group $group"'
  RUN_START=$(date '+%Y/%m/%d %H:%M:%S')
  # A group of its own, as a terminal's job has, so the hang-up spares this script.
  setsid nohup "$UPDATER" >"$OUT" 2>"$SANDBOX_DIR/stderr" &
  UPDATER_PID=$! WAIT_PID=$! CAT_PID=""
  wait_checks 1
  expect_still_running
  [[ "$(ps -o pgid= -p "$UPDATER_PID" | tr -d ' ')" == "$UPDATER_PID" ]] ||
    fail "the updater does not lead a process group of its own"
  stop_updater
  no_standin_hooks
  expect_log "${START[@]}" "Update detected! Local hash: , Remote hash: $new" \
    "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
    "Starting service: $A" "Starting service: $B" "${END[@]}"
  expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
  expect_same "$BIN" "$SANDBOX_DIR/newest"
  # The hook, in the group too, got through its hang-up as well.
  grep -q "hang-up sent to group $UPDATER_PID" "$SANDBOX_DIR/hooks.out" ||
    fail "no hang-up sent during the listing: $(cat "$SANDBOX_DIR/hooks.out")"
}

# Standard output a pipe whose reader goes away mid-run (a "| tee" ended by Ctrl+C, a
# "| head"). Inside an installation the updater goes on: every unit is started again on the
# new build, the file gets every line, and only then does it end, by SIGPIPE, as a pipe's
# writer does; inside the repair of a killed updater's installation the same. Outside one it ends at its next line, which the file still gets. With SIGPIPE
# ignored, as systemd starts it, a write to the lost stream only fails: nothing ends, and the
# file gets every line.
scenario_broken_stdout() {
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new"
  local old new
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new")
  local installed=("${START[@]}" "Update detected! Local hash: $old, Remote hash: $new"
    "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN"
    "Starting service: $A" "Starting service: $B")
  local c verb unit sigpipe
  for c in during_stop:stop:$A:default during_stop_sigpipe_ignored:stop:$A:ignore \
    after_last_start:start:$B:default during_repair:start:$A:default; do
    IFS=: read -r CASE verb unit sigpipe <<<"$c"
    reset
    if [[ $CASE == during_repair ]]; then
      # A killed updater's record: the repair starts both units, and the check then finds
      # the build current.
      install_build "$SANDBOX_DIR/new"
      mkdir -p "$(dirname "$RECORD")"
      printf '%s\n' "$A" "$B" >"$RECORD"
    else
      install_build "$SANDBOX_DIR/old"
    fi
    publish "$SANDBOX_DIR/new"
    # After the command for UNIT has done its work, before it returns: the reader ends, and
    # is gone (or a zombie, its end of the pipe closed) before the updater writes again.
    standin_hook "$verb" "[[ \$1 == $unit ]] || exit 0
reader=\$(cat '$SANDBOX_DIR/reader.pid')
kill -TERM \"\$reader\"
for _ in \$(seq 500); do
  state=\$(awk '{ print \$3 }' /proc/\$reader/stat 2>/dev/null) || break
  [[ \$state == Z ]] && break
  sleep 0.01
done
[[ \${state:-gone} == Z || ! -e /proc/\$reader ]] && echo 'reader gone' || echo 'reader still there'"
    RUN_START=$(date '+%Y/%m/%d %H:%M:%S')
    rm -f "$SANDBOX_DIR/fifo"
    mkfifo "$SANDBOX_DIR/fifo"
    cat "$SANDBOX_DIR/fifo" >"$OUT" &
    CAT_PID=$!
    echo "$CAT_PID" >"$SANDBOX_DIR/reader.pid"
    # SIGPIPE as a shell leaves it, or as systemd does, whatever this script was started with.
    env --"$sigpipe"-signal=PIPE "$UPDATER" >"$SANDBOX_DIR/fifo" 2>"$SANDBOX_DIR/stderr" &
    UPDATER_PID=$! WAIT_PID=$!
    local st=0
    if [[ $sigpipe == ignore ]]; then
      wait_checks 1
      expect_still_running
      # Ended by the hook, as it should be.
      wait "$CAT_PID" || true
      CAT_PID=""
      stop_updater
    else
      local deadline=$((SECONDS + 30))
      while kill -0 "$UPDATER_PID" 2>/dev/null; do
        ((SECONDS < deadline)) || fail "still running 30 s after its standard output broke"
        sleep 0.05
      done
      wait "$WAIT_PID" || st=$?
      wait "$CAT_PID" || true
      RUN_END=$(date '+%Y/%m/%d %H:%M:%S')
      ((st == 141)) || fail "the run did not end by SIGPIPE (wait status $st)"
    fi
    no_standin_hooks
    [[ "$(grep -v '^\[systemctl\]' "$SANDBOX_DIR/hooks.out")" == "reader gone" ]] ||
      fail "the reader did not end in the hook: $(cat "$SANDBOX_DIR/hooks.out")"
    rm -f "$SANDBOX_DIR/hooks.out"
    case $CASE in
      during_stop)
        expect_log "${installed[@]:0:6}" \
          "Standard output is closed (broken pipe); the installation finishes first (units are started again), then the updater ends" \
          "${installed[@]:6}" \
          "Standard output closed (broken pipe) during the installation; ending after its last start"
        ;;
      during_stop_sigpipe_ignored) expect_log "${installed[@]}" "${END[@]}" ;;
      # Past the window: its next line, the first outside it, is its last.
      after_last_start) expect_log "${installed[@]}" "$DONE" ;;
      during_repair)
        expect_log "${START[@]}" "$INTERRUPTED" "Starting service: $A" "Starting service: $B" \
          "Standard output is closed (broken pipe); the repair finishes first (units are started again), then the updater ends" \
          "Standard output closed (broken pipe) during the repair; ending after its last start"
        expect_calls "start $A" "start $B"
        expect_gone "$RECORD"
        continue
        ;;
    esac
    expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
    expect_same "$BIN" "$SANDBOX_DIR/new"
    expect_gone "$RECORD"
    expect_gone "$TMP"
  done
}

# /usr/bin on a file system that reports no size, as on a diskless or initramfs-rooted
# machine: statvfs gives 0 blocks and 0 free, which must not read as a full disk. Each case
# puts an overlay over /usr/bin whose upper layer, where the download and the new build
# land, is on such a file system.
scenario_unsized_file_system() {
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new" $((2 << 20))
  local old new c
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new")
  for c in ramfs tmpfs_size_0; do
    CASE=$c
    reset
    local unsized=$SANDBOX_DIR/$c
    mkdir -p "$unsized"
    if [[ $c == ramfs ]]; then
      mount -t ramfs -o mode=0755 sandbox-unsized "$unsized"
    else
      mount -t tmpfs -o mode=0755,size=0 sandbox-unsized "$unsized"
    fi
    mkdir "$unsized/upper" "$unsized/work"
    mount -t overlay sandbox-unsized-usr-bin \
      -o "lowerdir=/usr/bin,upperdir=$unsized/upper,workdir=$unsized/work" /usr/bin
    # The set-up itself: what the updater asks of /usr/bin must be what such a machine says.
    [[ "$(stat -f -c '%b %a' /usr/bin)" == "0 0" ]] ||
      fail "/usr/bin reports $(stat -f -c '%b blocks, %a available' /usr/bin), not 0 and 0"
    install_build "$SANDBOX_DIR/old"
    publish "$SANDBOX_DIR/new"
    run_checks pipe 1
    expect_log "${START[@]}" "Update detected! Local hash: $old, Remote hash: $new" \
      "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
      "Starting service: $A" "Starting service: $B" "${END[@]}"
    expect_same "$BIN" "$SANDBOX_DIR/new"
    expect_gone "$TMP"
    expect_same "$unsized/upper/corvanix" "$SANDBOX_DIR/new"
    # Lazily: a process of the run just ended may still hold /usr/bin for a moment.
    umount -l /usr/bin
    umount -l "$unsized"
  done
}

# Stop requests. A Ctrl+C (typed twice) at the terminal of a run by hand while the first unit
# stops is held: the stop it interrupted and every later step go on, each logged, the units
# are all started again, and only then does the run end, by SIGINT, saying why. The Ctrl+C
# reaches the terminal's whole foreground group, so the systemctl being waited for must not
# be in it. A SIGTERM in the pause, with nothing to finish, ends the run at once.
# Something that is not a regular file at one of the updater's own paths, put there while no
# updater runs: the real binary's check never waits on it, never writes through it, and
# installs the published build. A temporary file in the way is replaced; the record is set
# aside; the lock refused (the check runs without it, and says so).
scenario_own_paths() {
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new"
  local old new c path kind
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new")
  echo "not the updater's" >"$SANDBOX_DIR/elsewhere"
  for c in "$TMP fifo" "$TMP link" "$RECORD.tmp fifo" "$RECORD.tmp link" "$RECORD fifo" \
    "/run/corvanix-updater/lock fifo"; do
    read -r path kind <<<"$c"
    CASE="$kind at $path"
    reset
    rm -rf /run/corvanix-updater
    mkdir -p /run/corvanix-updater
    install_build "$SANDBOX_DIR/old"
    publish "$SANDBOX_DIR/new"
    if [[ $kind == fifo ]]; then mkfifo "$path"; else ln -s "$SANDBOX_DIR/elsewhere" "$path"; fi
    local before=()
    case $path in
      "$RECORD") before=("Warning: ignoring the record of stopped units: open $RECORD: not a regular file") ;;
      */lock) before=("Warning: running the check without the lock: open $path: not a regular file") ;;
    esac
    # Bounded: a check that waits fails here.
    run_checks pipe 1 30
    expect_log "${START[@]}" "${before[@]}" "Update detected! Local hash: $old, Remote hash: $new" \
      "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
      "Starting service: $A" "Starting service: $B" "${END[@]}"
    expect_same "$BIN" "$SANDBOX_DIR/new"
    expect_gone "$TMP"
    expect_gone "$RECORD"
    expect_gone "$RECORD.tmp"
    [[ "$(cat "$SANDBOX_DIR/elsewhere")" == "not the updater's" ]] || fail "written through the link"
  done
  CASE=""
  rm -rf /run/corvanix-updater
}

# An updater killed while it starts the first unit, after the rename, leaves both units
# recorded. The next one cannot open the record at first (too many open files in the
# system): it keeps the record, installs nothing over it, and a later check starts both units.
scenario_unreadable_record() {
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new"
  make_build "$SANDBOX_DIR/newer"
  local new newer c
  new=$(sha "$SANDBOX_DIR/new")
  newer=$(sha "$SANDBOX_DIR/newer")
  local unreadable="Warning: the record of stopped units can't be read (open $RECORD: too many open files in system); kept, and tried again at each check, told again when the cause changes"
  # up_to_date: as killed; newer: another build is published meanwhile.
  for c in up_to_date newer; do
    CASE=$c
    reset
    install_build "$SANDBOX_DIR/old"
    publish "$SANDBOX_DIR/new"
    # shellcheck disable=SC2016  # the hook's variables, not this shell's
    standin_hook start '[[ $1 == '"$A"' ]] || exit 0
kill -KILL "$(ps -o ppid= -p "$PPID" | tr -d " ")"
sleep 0.3'
    start_updater pipe
    local st=0
    wait "$WAIT_PID" || st=$?
    wait "$CAT_PID"
    no_standin_hooks
    wait_standins_gone
    ((st == 137)) || fail "the first updater did not die of SIGKILL (wait status $st)"
    expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A"
    expect_same "$BIN" "$SANDBOX_DIR/new"
    expect_lines "the record of stopped units" "$(cat "$RECORD"; echo .)" "$A" "$B" "."

    local current=$new
    [[ $c == up_to_date ]] || publish "$SANDBOX_DIR/newer"
    : >"$SC/calls"
    rm -f "$LOG"
    run_traced_check openat:error=ENFILE:when=1 "$RECORD"
    if [[ $c == up_to_date ]]; then
      expect_log "${START[@]}" "$unreadable" "Local binary is already up to date. No action needed." \
        "${END[@]}"
    else
      expect_log "${START[@]}" "$unreadable" "Update detected! Local hash: $new, Remote hash: $newer" \
        "Error installing: the record of stopped units can't be read (open $RECORD: too many open files in system); an installation would replace it and lose the units it names, so none is made until it can be read" \
        "${END[@]}"
    fi
    expect_calls
    expect_same "$BIN" "$SANDBOX_DIR/new"
    expect_gone "$TMP"
    expect_lines "the record of stopped units, kept" "$(cat "$RECORD"; echo .)" "$A" "$B" "."

    # A later check reads it: both units are started first.
    rm -f "$LOG"
    run_checks pipe 1
    local log=("${START[@]}" "$INTERRUPTED" "Starting service: $A" "Starting service: $B")
    if [[ $c == up_to_date ]]; then
      log+=("Local binary is already up to date. No action needed.")
      expect_calls "start $A" "start $B"
    else
      current=$newer
      log+=("Update detected! Local hash: $new, Remote hash: $newer" "Stopping service: $A"
        "Stopping service: $B" "Binary updated successfully at $BIN" "Starting service: $A"
        "Starting service: $B")
      expect_calls "start $A" "start $B" "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
    fi
    expect_log "${log[@]}" "${END[@]}"
    [[ "$(sha "$BIN")" == "$current" ]] || fail "$BIN is not the published build"
    expect_gone "$RECORD"
  done
  CASE=""
}

scenario_stop_requests() {
  CASE=ctrl_c_during_stop
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new"
  install_build "$SANDBOX_DIR/old"
  publish "$SANDBOX_DIR/new"
  local old new
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new")
  rm -f "$SANDBOX_DIR/ctrl-c" "$SANDBOX_DIR/pid"
  mkfifo "$SANDBOX_DIR/ctrl-c"
  echo "$SANDBOX_DIR/hook-out" >"$SC/echo-to"
  # Run by the systemctl stand-in after it has stopped the first unit, before it exits: two
  # Ctrl+C, then it waits (bounded) until the updater holds the SIGINT pending.
  cat >"$SC/on-stop" <<HOOK
#!/bin/bash
[[ \$1 == $A ]] || exit 0
pid=\$(cat '$SANDBOX_DIR/pid')
printf xx >'$SANDBOX_DIR/ctrl-c'
for _ in \$(seq 500); do
  pending=\$(awk '\$1 == "ShdPnd:" { print \$2 }' "/proc/\$pid/status" 2>/dev/null) || exit 0
  (((16#\${pending:-0} >> 1) & 1)) && { echo "SIGINT pending"; exit 0; }
  sleep 0.01
done
echo "SIGINT never pending"
HOOK
  chmod 0755 "$SC/on-stop"
  RUN_START=$(date '+%Y/%m/%d %H:%M:%S')
  local st=0
  # shellcheck disable=SC2154  # set by scenarios.sh, which sources this file
  timeout 30 /usr/bin/python3 "$here/terminal.py" "$OUT" "$SANDBOX_DIR/pid" "$SANDBOX_DIR/ctrl-c" \
    -- "$UPDATER" 2>"$SANDBOX_DIR/stderr" || st=$?
  RUN_END=$(date '+%Y/%m/%d %H:%M:%S')
  rm -f "$SC/echo-to" "$SC/on-stop"
  [[ "$(cat "$SANDBOX_DIR/hook-out")" == *"SIGINT pending"* ]] ||
    fail "the Ctrl+C was not held: $(cat "$SANDBOX_DIR/hook-out")"
  ((st == 130)) || fail "the run did not end by SIGINT (exit status $st)"
  expect_log "$MANUAL" "${START[@]:1}" "Update detected! Local hash: $old, Remote hash: $new" \
    "Stopping service: $A" \
    "Stop requested; the installation finishes first (units are started again), then the updater ends" \
    "Stopping service: $B" "Binary updated successfully at $BIN" \
    "Starting service: $A" "Starting service: $B" \
    "Stop requested during the installation; ending after its last start"
  expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
  expect_same "$BIN" "$SANDBOX_DIR/new"
  expect_gone "$RECORD"

  # After an installation, so a window left open would show.
  CASE=sigterm_in_pause
  reset
  install_build "$SANDBOX_DIR/old"
  publish "$SANDBOX_DIR/new"
  start_updater pipe
  wait_checks 1
  local size
  size=$(stat -c %s "$LOG")
  kill -TERM "$UPDATER_PID"
  local deadline=$((SECONDS + 2)) t0=$EPOCHREALTIME
  while kill -0 "$UPDATER_PID" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "still running 2 s after SIGTERM in the pause"
    sleep 0.01
  done
  local ms
  ms=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')
  ((ms < 1000)) || fail "SIGTERM in the pause took $ms ms to end the run"
  st=0
  wait "$WAIT_PID" || st=$?
  wait "$CAT_PID"
  ((st == 143)) || fail "the run did not end by SIGTERM (wait status $st)"
  [[ "$(stat -c %s "$LOG")" == "$size" ]] || fail "logged after SIGTERM: $(tail -c +$((size + 1)) "$LOG")"
  expect_calls "$LIST_UNITS" "stop $A" "stop $B" "start $A" "start $B"
  note "SIGTERM in the pause ended the run in $ms ms"

  # The repair of a killed updater's installation is held too: a SIGTERM while the first
  # recorded unit starts waits for the second start and the record's removal; the download
  # a failed check left is gone when the process ends.
  CASE=sigterm_during_repair
  reset
  install_build "$SANDBOX_DIR/new"
  publish "$SANDBOX_DIR/new"
  mkdir -p "$(dirname "$RECORD")"
  printf '%s\n' "$A" "$B" >"$RECORD"
  echo "left by a failed download" >"$TMP"
  # shellcheck disable=SC2016  # the hook's variables, not this shell's
  standin_hook start '[[ $1 == '"$A"' ]] || exit 0
kill -TERM "$(ps -o ppid= -p "$PPID" | tr -d " ")"
sleep 0.3'
  start_updater pipe
  st=0
  wait "$WAIT_PID" || st=$?
  wait "$CAT_PID"
  RUN_END=$(date '+%Y/%m/%d %H:%M:%S')
  no_standin_hooks
  ((st == 143)) || fail "the run did not end by SIGTERM (wait status $st)"
  expect_log "${START[@]}" "$INTERRUPTED" "Starting service: $A" \
    "Stop requested; the repair finishes first (units are started again), then the updater ends" \
    "Starting service: $B" "Stop requested during the repair; ending after its last start"
  expect_calls "start $A" "start $B"
  expect_gone "$RECORD"
  expect_gone "$TMP"

  # A rename that fails with a request held ends the installation there, and the process
  # with it, but not before the download is removed.
  CASE=sigterm_then_failed_rename
  reset
  mkdir -p "$BIN/in-the-way"
  publish "$SANDBOX_DIR/new"
  # shellcheck disable=SC2016  # the hook's variables, not this shell's
  standin_hook stop '[[ $1 == '"$A"' ]] || exit 0
kill -TERM "$(ps -o ppid= -p "$PPID" | tr -d " ")"
sleep 0.3'
  start_updater pipe
  st=0
  wait "$WAIT_PID" || st=$?
  wait "$CAT_PID"
  RUN_END=$(date '+%Y/%m/%d %H:%M:%S')
  no_standin_hooks
  ((st == 143)) || fail "the run did not end by SIGTERM (wait status $st)"
  expect_log "${START[@]}" \
    "Warning: the installed binary cannot be read (read $BIN: is a directory): it counts as out of date" \
    "Update detected! Local hash: , Remote hash: $new" \
    "Stopping service: $A" \
    "Stop requested; the installation finishes first (units are started again), then the updater ends" \
    "Stopping service: $B" "Error replacing binary: rename $TMP $BIN: is a directory" \
    "Stop requested during the installation; ending after its last start"
  expect_gone "$TMP"
  expect_gone "$RECORD"
  rm -rf "$BIN"
}
