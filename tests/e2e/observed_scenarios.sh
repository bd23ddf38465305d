# What the real binary tells the kernel and the service manager, watched from outside: the
# order of the system calls that make an installation survive a power cut, and the
# notification protocol. Sourced by scenarios.sh, whose helpers and variables it uses.
# shellcheck shell=bash disable=SC2034,SC2153,SC2154  # its globals are set and read there

# The system calls of an strace -f -y trace (on standard input) that matter for durability,
# one token a line, repeats collapsed: the download written (download-write), its write-back
# started or waited for (download-writeback), made 0755 (download-0755) and flushed
# (download-sync); the record of stopped units written, flushed
# and renamed into place (record-write, record-sync, record-rename); a systemctl stop
# (stop); the download renamed over the installed binary (swap); /usr/bin flushed
# (usr-bin-sync). Only calls that succeeded count, except writes (whose result is a count).
durability_tokens() {
  awk -v tmp="$TMP" -v bin="$BIN" -v rec="$RECORD" '
    function token(t) { if (t != last) print t; last = t }
    { sub(/^[0-9]+ +/, "") }
    !match($0, /^[a-z0-9_]+\(/) { next }
    {
      call = substr($0, 1, RLENGTH - 1)
      args = substr($0, RLENGTH + 1)
      # -y shows a descriptor as FD<path>.
      fd = ""
      if (match(args, /^[0-9]+</)) {
        fd = substr(args, RLENGTH + 1)
        fd = substr(fd, 1, index(fd, ">") - 1)
      }
      ok = $0 ~ /\) += 0$/
    }
    call ~ /^(write|pwrite64|writev|pwritev|pwritev2)$/ {
      if (fd == tmp) token("download-write")
      if (fd == rec ".tmp") token("record-write")
      next
    }
    call == "sync_file_range" && ok && fd == tmp { token("download-writeback"); next }
    call ~ /^(fsync|fdatasync)$/ && ok {
      if (fd == tmp) token("download-sync")
      if (fd == rec ".tmp") token("record-sync")
      if (fd == "/usr/bin") token("usr-bin-sync")
      next
    }
    call == "fchmod" && ok && fd == tmp && args ~ /, 0755\)/ { token("download-0755"); next }
    call ~ /^(chmod|fchmodat)$/ && ok && index(args, "\"" tmp "\", 0755)") { token("download-0755"); next }
    call ~ /^rename(at2?)?$/ && ok {
      if (index(args, "\"" tmp "\"") && index(args, "\"" bin "\"")) token("swap")
      if (index(args, "\"" rec ".tmp\"") && index(args, "\"" rec "\"")) token("record-rename")
      next
    }
    call == "execve" && args ~ /\["[^"]*", "stop", / { token("stop") }'
}

# The PID of the child of PARENT that runs the program at PATH, once there is one (bounded).
# strace starts short-lived children of its own to probe the kernel before it starts its
# command.
child_running() {  # PARENT PATH
  local exe p deadline=$((SECONDS + 10))
  exe=$(readlink -f "$2")
  while ((SECONDS < deadline)); do
    for p in $(pgrep -P "$1"); do
      [[ "$(readlink "/proc/$p/exe" 2>/dev/null)" == "$exe" ]] && { echo "$p"; return; }
    done
    sleep 0.05
  done
  fail "no child of $1 runs $2 within 10s"
}

# An installation traced with strace on the real binary: the download is whole and
# executable on disk before the first unit stops, the rename over the installed binary is
# made durable by flushing /usr/bin, and the record of stopped units is on disk, whole,
# before the first stop. Without these, a power cut can leave an empty or torn binary, undo
# the swap under units already running the new build, or lose the units to start again.
scenario_durability_order() {
  command -v strace >/dev/null || fail "strace is missing (tools/install-deps.sh installs it)"
  local old new detected swapped trace=$SANDBOX_DIR/strace.out
  # Large enough to be written behind, in ranges of 8 MiB, as it arrives.
  make_build "$SANDBOX_DIR/old" $((20 << 20))
  make_build "$SANDBOX_DIR/new" $((20 << 20))
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new")
  detected="Update detected! Local hash: $old, Remote hash: $new"
  swapped="Binary updated successfully at $BIN"
  install_build "$SANDBOX_DIR/old"
  publish "$SANDBOX_DIR/new"
  printf '#!/bin/sh\nexec strace -f -qq -y -s 64 -o %q -e trace=%s -- %q\n' "$trace" \
    'execve,write,pwrite64,writev,pwritev,pwritev2,sync_file_range,fsync,fdatasync,fchmod,fchmodat,?chmod,?rename,renameat,renameat2' \
    "$UPDATER" >"$SANDBOX_DIR/traced"
  chmod 0755 "$SANDBOX_DIR/traced"
  UPDATER=$SANDBOX_DIR/traced start_updater pipe
  # strace ends as its command did: the signal goes to the updater, the wait to strace.
  UPDATER_PID=$(child_running "$WAIT_PID" "$UPDATER")
  wait_checks 1 60
  stop_updater
  expect_log "${START[@]}" "$detected" "Stopping service: $A" "Stopping service: $B" \
    "$swapped" "Starting service: $A" "Starting service: $B" "${END[@]}"
  expect_same "$BIN" "$SANDBOX_DIR/new"

  local tokens
  tokens=$(durability_tokens <"$trace")
  [[ -n $tokens ]] || fail "nothing of the installation in the trace: $(head -c 2000 "$trace")"
  only() { grep -xE "$1" <<<"$tokens" | uniq || true; }
  expect_lines "the download's way into place (system calls in order)" \
    "$(only 'download-(write|0755|sync)|stop|swap|usr-bin-sync')" \
    download-write download-0755 download-sync stop swap usr-bin-sync
  # Written behind while it arrives: every write-back before the flush.
  expect_lines "the download's write-back (system calls in order)" \
    "$(only 'download-writeback|download-sync')" download-writeback download-sync
  expect_lines "the record's way into place (system calls in order)" \
    "$(only 'record-.*|stop')" record-write record-sync record-rename stop
}

# Starts the notification socket stand-in at SOCKET, recording to NOTES; sets RECORDER.
start_notify_recorder() {  # SOCKET NOTES
  : >"$SANDBOX_DIR/recorder.out"
  /usr/bin/python3 "$here/notify_recorder.py" "$1" "$2" "$LOG" >"$SANDBOX_DIR/recorder.out" 2>&1 &
  RECORDER=$!
  local i
  for i in $(seq 100); do grep -qx BOUND "$SANDBOX_DIR/recorder.out" && break; sleep 0.05; done
  grep -qx BOUND "$SANDBOX_DIR/recorder.out" ||
    fail "the notification socket stand-in did not start: $(cat "$SANDBOX_DIR/recorder.out")"
}

# A script at PATH that runs the updater told of SOCKET and a watchdog of INTERVAL_US.
notified_updater() {  # PATH SOCKET INTERVAL_US
  # WATCHDOG_PID names the updater itself: the shell's own PID, kept through exec.
  printf '#!/bin/sh\nexport NOTIFY_SOCKET=%q WATCHDOG_USEC=%q WATCHDOG_PID=$$\nexec %q\n' \
    "$2" "$3" "$UPDATER" >"$1"
  chmod 0755 "$1"
}

# Under a notification socket of the test's own, with a watchdog: READY=1 once the two start
# lines are written and before anything else is told, and keep-alives close enough together
# all through a slow download (about 5 s, at 20 kB/s) that the watchdog never fires. Then,
# while another process holds the lock: READY=1 before the lock is free, and keep-alives all
# through the wait.
scenario_notify_protocol() {
  local old new detected swapped
  two_builds
  install_build "$SANDBOX_DIR/old"
  publish "$SANDBOX_DIR/new"
  server_fault "/throttle/20000/files/corvanix/corvanix_amd64"
  local interval_us=2000000 sock=$SANDBOX_DIR/notify notes=$SANDBOX_DIR/notify.log
  start_notify_recorder "$sock" "$notes"
  local recorder=$RECORDER
  notified_updater "$SANDBOX_DIR/notified" "$sock" "$interval_us"
  UPDATER=$SANDBOX_DIR/notified start_updater pipe
  wait_checks 1 30
  # Into the pause, whose keep-alives come every half interval.
  sleep 2.5
  stop_updater
  kill "$recorder"
  wait "$recorder" 2>/dev/null || true
  server_fault ""
  expect_log "${START[@]}" "$detected" "Stopping service: $A" "Stopping service: $B" \
    "$swapped" "Starting service: $A" "Starting service: $B" "${END[@]}"

  # ready: READY=1 messages; first: READY=1 was the first message; lines: the log's lines
  # when it came; gap: the longest time from READY=1 or a keep-alive to the next keep-alive;
  # span: from the first to the last keep-alive told while the download ran.
  local ready first lines gap span
  read -r ready first lines gap span < <(awk -F'\t' '
    function told(text, what,  n, i, parts) {
      n = split(text, parts, "|")
      for (i = 1; i <= n; i++) if (parts[i] == what) return 1
      return 0
    }
    told($4, "READY=1") { ready++; if (NR == 1) first = 1; lines = $2; last = $1 }
    told($4, "WATCHDOG=1") && ready {
      if ($1 - last > gap) gap = $1 - last
      last = $1
      if ($3 ~ / Initiating update check\.\.\.$/) { if (!from) from = $1; span = $1 - from }
    }
    END { printf "%d %d %d %.3f %.3f\n", ready, first, lines, gap, span }' "$notes")
  local told
  told=$(cut -f 1,2,4 "$notes" | head -n 60)
  ((ready == 1)) || fail "READY=1 was told $ready times, expected once: $told"
  ((first == 1)) || fail "something was told before READY=1: $told"
  ((lines >= 2)) || fail "READY=1 came when the log held $lines lines, before the two start lines"
  note "longest time without a keep-alive: ${gap} s; keep-alives through the download: ${span} s"
  awk -v s="$span" 'BEGIN { exit !(s >= 3.0) }' ||
    fail "the keep-alives told during the download span ${span} s, expected most of its 5 s: $told"
  awk -v g="$gap" -v i="$interval_us" 'BEGIN { exit !(g * 1000000 < i) }' ||
    fail "${gap} s passed without a keep-alive, the watchdog's interval is $((interval_us / 1000)) ms: $told"

  note "a check that waits for another process's lock"
  reset
  install_build "$SANDBOX_DIR/new"
  publish "$SANDBOX_DIR/new"
  sock=$SANDBOX_DIR/notify-lock notes=$SANDBOX_DIR/notify-lock.log
  start_notify_recorder "$sock" "$notes"
  recorder=$RECORDER
  notified_updater "$SANDBOX_DIR/notified" "$sock" "$interval_us"
  local lock=/run/corvanix-updater/lock
  [[ -d ${lock%/*} ]] || mkdir -m 0700 "${lock%/*}"
  # The holder becomes sleep, which keeps the locked descriptor until it is killed.
  (exec 9>>"$lock" && flock 9 && echo HELD && exec sleep 300) >"$SANDBOX_DIR/holder.out" &
  local holder=$!
  for i in $(seq 100); do grep -qx HELD "$SANDBOX_DIR/holder.out" && break; sleep 0.05; done
  grep -qx HELD "$SANDBOX_DIR/holder.out" || fail "the other process did not take $lock"
  UPDATER=$SANDBOX_DIR/notified start_updater pipe
  local waiting="Another updater is running a check; waiting for it to end (lock $lock)..."
  for i in $(seq 200); do grep -qF -- "$waiting" "$LOG" 2>/dev/null && break; sleep 0.05; done
  grep -qF -- "$waiting" "$LOG" || fail "the updater did not say it waits for the lock: $(cat "$LOG")"
  # Held for three keep-alives after that (about 3 s), or, when none come, three intervals.
  local from deadline=$((SECONDS + 3 * interval_us / 1000000))
  from=$(wc -l <"$notes")
  while (($(tail -n +$((from + 1)) "$notes" | grep -c 'WATCHDOG=1') < 3 && SECONDS < deadline)); do
    sleep 0.05
  done
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  # The release, in the order of what the updater told: it reaches the socket behind them.
  /usr/bin/python3 -c 'import socket, sys
socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"LOCK=released", sys.argv[1])' "$sock"
  wait_checks 1 30
  stop_updater
  kill "$recorder"
  wait "$recorder" 2>/dev/null || true
  expect_log "${START[@]}" "$waiting" \
    "$(messages "$LOG" | sed -n 5p | grep -E '^Got the lock after waiting [0-9]+\.[0-9] s; going on$')" \
    "Local binary is already up to date. No action needed." "${END[@]}"

  # before: READY=1 came before the release; gap: the longest time from READY=1 or a
  # keep-alive to the next keep-alive or the release; pings: keep-alives during the wait.
  local before pings
  read -r before gap pings < <(awk -F'\t' '
    $4 == "LOCK=released" { released = 1; if (ready && $1 - last > gap) gap = $1 - last; exit }
    $4 ~ /(^|\|)READY=1(\||$)/ { ready = 1; last = $1 }
    $4 == "WATCHDOG=1" && ready { if ($1 - last > gap) gap = $1 - last; last = $1; pings++ }
    END { printf "%d %.3f %d\n", ready && released, gap, pings }' "$notes")
  told=$(cut -f 1,4 "$notes" | head -n 60)
  ((before == 1)) || fail "READY=1 did not come before the lock was free: $told"
  note "while waiting for the lock: $pings keep-alives, at most ${gap} s apart"
  ((pings >= 2)) || fail "$pings keep-alives while waiting for the lock: $told"
  awk -v g="$gap" -v i="$interval_us" 'BEGIN { exit !(g * 1000000 < i) }' ||
    fail "${gap} s passed without a keep-alive while waiting for the lock, the watchdog's interval is $((interval_us / 1000)) ms: $told"
}
