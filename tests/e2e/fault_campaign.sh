# The fault campaign: one check of the real binary, every system call it makes on its own
# files failed in turn and interrupted in turn, each run followed by a restarted updater's
# check, and the invariants checked after each. Sourced by scenarios.sh, whose helpers and
# variables it uses.
#
# How: strace (Debian's, 6.1), following the updater's threads (-f) but letting go of the
# commands it runs at their exec (-b execve), shows only the calls on the updater's own paths
# (-P) and makes the Nth of one name on them fail (-e inject=NAME:error=ERRNO:when=N) or
# delivers SIGKILL as it is entered (-e inject=NAME:signal=SIGKILL:when=N). strace counts per
# name and per thread, after the path filter, so the Nth call of a name in a fault-free traced
# run is the one a run with when=N hits; each run's own trace shows where the fault landed, and
# a run whose fault lands on another call or none counts as a violation, never as a pass. The
# calls are enumerated from a fault-free run of the code as it is, never listed here.
# strace fails a call by not making it: a failed close leaves its descriptor open, where Linux
# closes it whatever close returns; a run of one check ends before anything could notice, and
# the second-check dimension runs a second check that meets it.
#
# The dimensions (campaign_dimension_*): errno and kill as above; repair, from a record a
# killed updater left; second-check, two checks in one process; signal, stop signals at each
# call and each systemctl call, at their default action or inherited as ignored; stdout, the
# reader of standard output gone; command, systemctl calls that fail; lasting, each call on
# each of its paths failed at every occurrence through three checks of one process, then
# cleared; path, something else at each of its own paths before a check (a FIFO, a directory,
# a link elsewhere or to nothing, a file it cannot read). At every call the systemctl stand-in
# checks that each unit already stopped is named by the record on disk, and tells one stopped
# in the window open now from one an earlier check left down.
# shellcheck shell=bash disable=SC2034,SC2153,SC2154  # its globals are set and read there

# Everything the updater keeps: strace shows a call when a path argument, or the file a
# descriptor argument refers to, is one of these.
CAMPAIGN_PATHS=(/usr/bin "$BIN" "$TMP" /run/corvanix-updater /run/corvanix-updater/lock "$RECORD"
  "$RECORD.tmp" /var/lib/corvanix-updater "$SIGNED_RECORD" "$SIGNED_RECORD.tmp" "$LOG")
CAMPAIGN_NO_PREFIX=()

# The errors each call is failed with, in turn: what it can really return there. EINTR only
# where the updater retries; a call that can fail in no realistic way on a valid descriptor
# (fcntl, lseek) is only interrupted. A name not listed (a call the code did not make when this
# was written) gets EIO, and is named in the summary.
campaign_errnos() {  # NAME WRITE_OPEN PATH_ARGUMENT
  case $1 in
    open | openat | openat2 | creat)
      if (($2)); then echo EROFS EINTR; else echo EACCES EINTR; fi
      ;;
    read | pread64 | readv | preadv | preadv2) echo EIO EINTR ;;
    write | pwrite64 | writev | pwritev | pwritev2) echo EIO ENOSPC EINTR ;;
    fsync | fdatasync | sync_file_range) echo EIO ENOSPC EINTR ;;
    close) echo EIO ;;
    rename | renameat | renameat2) echo EIO ;;
    unlink | unlinkat | rmdir) echo EIO ;;
    mkdir | mkdirat) echo EACCES ;;
    stat | lstat | newfstatat | statx | fstat)
      if (($3)); then echo EACCES; else echo EIO; fi
      ;;
    chmod | fchmod | fchmodat | chown | fchown | fchownat | utimensat | ftruncate) echo EIO ;;
    statfs | fstatfs) echo EIO EINTR ;;
    flock) echo ENOLCK EINTR ;;
    fallocate) echo ENOSPC ;;
    fcntl | lseek | dup | dup2 | dup3 | mmap | munmap | ioctl | fadvise64) ;;
    *) echo EIO ;;
  esac
}
CAMPAIGN_KNOWN='^(open|openat|openat2|creat|read|pread64|readv|preadv|preadv2|write|pwrite64|writev|pwritev|pwritev2|fsync|fdatasync|sync_file_range|close|rename|renameat|renameat2|unlink|unlinkat|rmdir|mkdir|mkdirat|stat|lstat|newfstatat|statx|fstat|chmod|fchmod|fchmodat|chown|fchown|fchownat|utimensat|ftruncate|statfs|fstatfs|flock|fallocate|fcntl|lseek|dup|dup2|dup3|mmap|munmap|ioctl|fadvise64)$'

# The calls of an `strace -f -y` trace (on standard input) on the campaign's paths, one a
# line: PID NAME ORDINAL (per process and name, as strace counts for when=) RESULT (ok, or the
# error name) WRITE_OPEN (1: an open that may write or create) PATH_ARGUMENT (1: the call names
# a path, 0: only a descriptor) MARK (injected, killed or -) KEY (the paths it names, which
# tell one call from another across runs).
campaign_calls() {
  awk -v pattern='/(usr/bin|run/corvanix-updater|var/lib/corvanix-updater|root/corvanix_update\\.log)[^">]*' '
    # The paths a call names among its arguments (not in what it returns), each once.
    function paths(args,   key, rest, m, i, seen) {
      for (i = length(args) - 3; i > 0; i--) if (substr(args, i, 4) == ") = ") break
      if (i > 0) args = substr(args, 1, i)
      key = ""
      rest = args
      while (match(rest, "[<\"](" pattern "|/usr/bin)[>\"]")) {
        m = substr(rest, RSTART + 1, RLENGTH - 2)
        if (!seen[m]++) key = key (key == "" ? "" : ",") m
        rest = substr(rest, RSTART + RLENGTH)
      }
      return key == "" ? "-" : key
    }
    function finish(i, tail) {
      if (tail ~ /\(INJECTED\)/) mark[i] = "injected"
      if (match(tail, /= -1 [A-Z0-9]+ /)) result[i] = substr(tail, RSTART + 5, RLENGTH - 6)
      else if (tail ~ /= \?/) result[i] = "?"
    }
    /^[0-9]+ +\+\+\+ killed by SIGKILL/ { if (last[$1]) mark[last[$1]] = "killed"; next }
    match($0, /^[0-9]+ +<\.\.\. [a-z0-9_]+ resumed>/) {
      if (open_call[$1]) { finish(open_call[$1], $0); open_call[$1] = 0 }
      next
    }
    match($0, /^[0-9]+ +[a-z0-9_]+\(/) {
      pid = $1
      head = substr($0, 1, RLENGTH - 1)
      name = head
      sub(/^[0-9]+ +/, "", name)
      args = substr($0, RLENGTH + 1)
      n++
      order[n] = pid " " name " " (++count[pid, name])
      result[n] = "ok"
      mark[n] = "-"
      write_open[n] = (name ~ /^(open|openat|openat2|creat)$/ && args ~ /O_(WRONLY|RDWR|CREAT)/) ? 1 : 0
      path_arg[n] = (args ~ /^(AT_FDCWD[^,]*, )?"\//) ? 1 : 0
      key[n] = paths(args)
      last[pid] = n
      if (args ~ /<unfinished \.\.\.>$/) open_call[pid] = n
      else finish(n, args)
    }
    END {
      for (i = 1; i <= n; i++)
        print order[i], result[i], write_open[i], path_arg[i], mark[i], key[i]
    }'
}

# Waits SECONDS (a fraction) without starting a process.
campaign_sleep() { read -r -t "$1" -u "$CAMPAIGN_SLEEP_FD" _ || true; }

# Runs COMMAND... (the updater, or strace running it) with standard output through a FIFO
# into the array CAMPAIGN_OUT, until the line of hyphens that ends a check and the pause after
# it (then SIGTERM to the updater: TRACED 1 means it is COMMAND's child), or the end of the
# output, or 20 s without a line, or 120 s in all (a loop that keeps logging never goes
# quiet). Sets RUN_STATUS (the wait status), RUN_DASHES (1: the check ended), RUN_HUNG (1: it
# went quiet or ran out of time) and RUN_HANG (which of the two).
campaign_exec() {  # TRACED COMMAND...
  local traced=$1
  shift
  local line rfd pid checks=0
  local out=${CAMPAIGN_STDOUT:-$CAMPAIGN_FIFO} watch=${CAMPAIGN_WATCH_LOG:-0} quiet=$SECONDS limit=20
  local began=$SECONDS
  # The stop signals and SIGPIPE at their default actions (a background job of this shell
  # ignores SIGINT, and its callers may ignore SIGPIPE), but the one inherited as ignored, as
  # under nohup: strace passes the dispositions on to the updater.
  local dispositions=("--default-signal=HUP,INT,QUIT,PIPE,TERM")
  [[ -z $CAMPAIGN_IGNORED ]] || dispositions+=("--ignore-signal=${CAMPAIGN_IGNORED#SIG}")
  env "${dispositions[@]}" "$@" >"$out" 2>>"$CAMPAIGN_DIR/stderr" &
  pid=$!
  # Watching the log file: its output may never come, so the FIFO is opened to read and
  # write (no wait, no end of file), and the checks are counted in the log file instead.
  if ((watch)); then
    exec {rfd}<>"$CAMPAIGN_FIFO"
    limit=0.2
  else
    exec {rfd}<"$CAMPAIGN_FIFO"
  fi
  CAMPAIGN_OUT=()
  RUN_DASHES=0 RUN_HUNG=0 RUN_HANG=""
  local status
  while :; do
    if ((SECONDS - began >= 120)); then
      RUN_HUNG=1 RUN_HANG="still running after 120 s"
      break
    fi
    status=0
    IFS= read -r -t "$limit" -u "$rfd" line || status=$?
    if ((status)); then
      # Above 128: the time ran out; else the end of the output.
      if ((status > 128)); then
        if ((watch)); then
          local ended
          ended=$(grep -c -- " $DASHES\$" "$LOG" 2>/dev/null) || true
          if ((${ended:-0} >= CAMPAIGN_CHECKS)); then
            RUN_DASHES=1
            break
          fi
          kill -0 "$pid" 2>/dev/null || break
          ((SECONDS - quiet > 20)) || continue
        fi
        RUN_HUNG=1 RUN_HANG="no output for 20 s"
      fi
      break
    fi
    quiet=$SECONDS
    CAMPAIGN_OUT+=("$line")
    if [[ $line == *" $DASHES" ]] && ((++checks == CAMPAIGN_CHECKS)); then
      RUN_DASHES=1
      break
    fi
  done
  local target=$pid kids="" ender=TERM i
  [[ $CAMPAIGN_IGNORED != SIGTERM ]] || ender=INT
  if ((traced)); then
    read -r kids 2>/dev/null <"/proc/$pid/task/$pid/children" || true
    target=${kids%% *}
  fi
  if ((RUN_HUNG)); then
    [[ -z $target ]] || kill -KILL "$target" 2>/dev/null || true
  elif ((RUN_DASHES)) && [[ -n $target ]]; then
    # Asleep in the pause: the check is over, its last line in the log file too.
    local i wchan=""
    for ((i = 0; i < 400; i++)); do
      wchan=""
      # The file ends without a line feed.
      read -r wchan 2>/dev/null <"/proc/$target/wchan" || [[ -n $wchan ]] || break
      [[ $wchan == *nanosleep* ]] && break
      campaign_sleep 0.005
    done
    # SIGINT where SIGTERM is ignored; either way told as the SIGTERM's 143.
    kill "-$ender" "$target" 2>/dev/null || true
  fi
  # Never waits for ever: what still runs 10 s on is killed, and the run counts as hung. Most
  # end within milliseconds of the signal, so the first half second is watched closely: over
  # thousands of runs, a coarser step alone would add minutes.
  for ((i = 0; i < 295; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    if ((i < 100)); then campaign_sleep 0.005; else campaign_sleep 0.05; fi
  done
  if ((i == 295)); then
    RUN_HUNG=1 RUN_HANG=${RUN_HANG:-"still running 10 s after its end was asked"}
    kill -KILL "$target" "$pid" 2>/dev/null || true
  fi
  RUN_STATUS=0
  wait "$pid" || RUN_STATUS=$?
  ((!RUN_DASHES || RUN_HUNG || RUN_STATUS != 128 + $(kill -l "$ender"))) || RUN_STATUS=143
  # Watching the log file, the FIFO never ends: what is in it came before the exit.
  local drain=2
  ((!watch)) || drain=0.05
  while IFS= read -r -t "$drain" -u "$rfd" line; do CAMPAIGN_OUT+=("$line"); done
  exec {rfd}<&-
}

# Sets CAMPAIGN_FILES to what a check left in the updater's files, one word each: the
# installed build's and the download's sha256:mode, then the sha256 of the record of stopped
# units, of its temporary file, of the signed record and of its temporary file; "-" for each
# that is missing.
campaign_files() {
  local files=("$BIN" "$TMP" "$RECORD" "$RECORD.tmp" "$SIGNED_RECORD" "$SIGNED_RECORD.tmp")
  local present=() f s n
  for f in "${files[@]}"; do [[ -f $f ]] && present+=("$f"); done
  local -A sum=() mode=()
  if ((${#present[@]})); then
    while read -r s n; do sum[$n]=$s; done < <(sha256sum -- "${present[@]}")
    while read -r n s; do mode[$n]=$s; done < <(stat -c '%n %a' -- "${present[@]}")
  fi
  CAMPAIGN_FILES=""
  for f in "${files[@]}"; do
    if [[ -z ${sum[$f]:-} ]]; then
      CAMPAIGN_FILES+="- "
    elif [[ $f == "$BIN" || $f == "$TMP" ]]; then
      CAMPAIGN_FILES+="${sum[$f]}:${mode[$f]} "
    else
      CAMPAIGN_FILES+="${sum[$f]} "
    fi
  done
  CAMPAIGN_FILES=${CAMPAIGN_FILES% }
}

# The state every run starts from: the check's installed build (and signed record), nothing
# else of the updater's, and the stand-in's records empty.
# With CAMPAIGN_STATE repair, as a killed updater leaves it: both units stopped (P_CALLS, and
# the stand-in's "stopped") and named by the record.
campaign_arrange() {
  rm -rf /run/corvanix-updater "$BIN" "$TMP" "$LOG" "$RECORD.tmp" "$SIGNED_RECORD" "$SIGNED_RECORD.tmp"
  cp -p "$CAMPAIGN_DIR/installed" "$BIN"
  [[ ! -e $CAMPAIGN_DIR/installed.record ]] || cp -p "$CAMPAIGN_DIR/installed.record" "$SIGNED_RECORD"
  : >"$SC/calls"
  : >"$SC/trace"
  : >"$SC/violations"
  rm -f "$SC/stopped" "$SC/signalled" "$SC/faulted"
  : >"$CAMPAIGN_DIR/stderr"
  P_CALLS=()
  if [[ $CAMPAIGN_STATE == repair ]]; then
    mkdir -m 0700 /run/corvanix-updater
    (umask 077 && printf '%s\n' "$A" "$B" >"$RECORD")
    printf '%s\n' "$A" "$B" >"$SC/stopped"
    P_CALLS=("stop $A" "stop $B")
  fi
}

# One run of the updater under strace with INJECT (none when empty), itself run by the command
# CAMPAIGN_PREFIX names (an array; none when unset). Sets R_OUT (its standard output), R_LOG
# (the log file, when a regular one), R_CALLS and R_TRACE (the stand-in's), R_RECORD (the
# record of stopped units), R_FILES (campaign_files), R_LIST (campaign_calls of its trace),
# R_STATUS, R_DASHES, R_HUNG and R_HANG.
campaign_traced_run() {  # INJECT
  # As -qq, and silent when a path given by -P is a link (what it names is then traced too).
  # shellcheck disable=SC2054  # the commas are inside one option's value
  local args=(-f -b execve --quiet=attach,personality,exit,path-resolution -y -o "$CAMPAIGN_DIR/strace") p
  local -n _traced=${CAMPAIGN_TRACED:-CAMPAIGN_PATHS}
  for p in "${_traced[@]}"; do args+=(-P "$p"); done
  [[ -z $1 ]] || args+=(-e "inject=$1")
  # Only the updater's own pauses are cut short, never strace's.
  ((CAMPAIGN_CHECKS == 1)) ||
    args+=(-E "LD_PRELOAD=$CAMPAIGN_PAUSE" -E "CAMPAIGN_SHORT_PAUSES=$((CAMPAIGN_CHECKS - 1))")
  local -n _prefix=${CAMPAIGN_PREFIX:-CAMPAIGN_NO_PREFIX}
  campaign_exec 1 "${_prefix[@]}" env PATH="$CAMPAIGN_DIR/bin:$PATH" CAMPAIGN_SYSTEMCTL_DIR="$SC" \
    "${CAMPAIGN_ENV[@]}" strace "${args[@]}" -- "$UPDATER"
  R_OUT=("${CAMPAIGN_OUT[@]}") R_STATUS=$RUN_STATUS R_DASHES=$RUN_DASHES R_HUNG=$RUN_HUNG R_HANG=$RUN_HANG
  R_LOG=() R_RECORD=()
  # A FIFO in the log's place would hold this read for ever.
  [[ ! -f $LOG ]] || mapfile -t R_LOG <"$LOG"
  [[ ! -f $RECORD ]] || mapfile -t R_RECORD <"$RECORD"
  mapfile -t R_CALLS <"$SC/calls"
  mapfile -t R_TRACE <"$SC/trace"
  mapfile -t R_VIOLATIONS <"$SC/violations"
  R_SIGNALLED="" R_FAULTED=""
  [[ ! -e $SC/signalled ]] || R_SIGNALLED=$(<"$SC/signalled")
  [[ ! -e $SC/faulted ]] || R_FAULTED=$(<"$SC/faulted")
  campaign_files
  R_FILES=$CAMPAIGN_FILES
  mapfile -t R_LIST < <(campaign_calls <"$CAMPAIGN_DIR/strace")
  R_STDERR=""
  [[ ! -s $CAMPAIGN_DIR/stderr ]] || R_STDERR=$(head -c 500 "$CAMPAIGN_DIR/stderr")
}

# The restarted updater's check, without strace, appending to the same log. Sets S_OUT,
# S_LOG (its lines of the log file), S_CALLS, S_FILES, S_STATUS, S_DASHES, S_HUNG, S_HANG and
# S_STDERR.
campaign_restart() {
  local left=() CAMPAIGN_CHECKS=1 CAMPAIGN_IGNORED="" CAMPAIGN_WATCH_LOG=0 CAMPAIGN_STDOUT=""
  campaign_left_stopped left P_CALLS R_CALLS
  rm -f "$SC/stopped" "$SC/signalled" "$SC/faulted"
  ((${#left[@]} == 0)) || printf '%s\n' "${left[@]}" >"$SC/stopped"
  : >"$SC/calls"
  : >"$SC/violations"
  : >"$CAMPAIGN_DIR/stderr"
  campaign_exec 0 env PATH="$CAMPAIGN_DIR/bin:$PATH" CAMPAIGN_SYSTEMCTL_DIR="$SC" "$UPDATER"
  S_OUT=("${CAMPAIGN_OUT[@]}") S_STATUS=$RUN_STATUS S_DASHES=$RUN_DASHES S_HUNG=$RUN_HUNG S_HANG=$RUN_HANG
  S_LOG=()
  [[ ! -e $LOG ]] || mapfile -t -s "${#R_LOG[@]}" S_LOG <"$LOG"
  mapfile -t S_CALLS <"$SC/calls"
  mapfile -t S_VIOLATIONS <"$SC/violations"
  campaign_files
  S_FILES=$CAMPAIGN_FILES
  S_STDERR=""
  [[ ! -s $CAMPAIGN_DIR/stderr ]] || S_STDERR=$(head -c 500 "$CAMPAIGN_DIR/stderr")
}

CAMPAIGN_STAMP='[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] '
# Sets the variable VAR to the lines of the array ARRAY, one a line; with MESSAGES 1, each
# without its date and time.
campaign_join() {  # VAR ARRAY MESSAGES
  local -n _joined=$1 _lines=$2
  _joined=""
  ((${#_lines[@]})) || return 0
  if (($3)); then
    # shellcheck disable=SC2295  # the stamp is a pattern
    printf -v _joined '%s\n' "${_lines[@]#$CAMPAIGN_STAMP}"
  else
    printf -v _joined '%s\n' "${_lines[@]}"
  fi
}

# The units that CALLS... (arrays of the stand-in's calls, in order) stopped and did not start
# after, one a line in STOPPED.
campaign_left_stopped() {  # STOPPED CALLS...
  local -n _stopped=$1
  shift
  local -A down=()
  local name call
  for name in "$@"; do
    local -n _calls=$name
    for call in "${_calls[@]}"; do
      case $call in
        "stop "*) down[${call#stop }]=1 ;;
        "start "*) unset "down[${call#start }]" ;;
      esac
    done
    unset -n _calls
  done
  _stopped=("${!down[@]}")
}

# Whether the array SHORT is the array LONG without at most ONE of its lines.
campaign_lacks_at_most_one() {  # LONG SHORT
  local -n _long=$1 _short=$2
  local i=0 j=0 skipped=0
  while ((i < ${#_long[@]})); do
    if ((j < ${#_short[@]})) && [[ ${_long[i]} == "${_short[j]}" ]]; then
      i=$((i + 1)) j=$((j + 1))
    elif ((!skipped)); then
      skipped=1 i=$((i + 1))
    else
      return 1
    fi
  done
  ((j == ${#_short[@]}))
}

# What each window of units told, for campaign_judge and campaign_kept: the Nth listing of
# units among the array CALLS (the stand-in's calls) begins the window of the Nth check in the
# array OUT (lines up to a line of hyphens) that tells of a listing (a stop, a failed listing
# or a failed record). Sets W_RECORD_TOLD[N] (1: that check told "Warning: failed to record
# the units to be stopped") and W_RENAME_TOLD[N] (1: it told "Error replacing binary" after its
# stops); W_MAPPED 0 when the listings and those checks differ in number, so that nothing is
# excused by a guess.
campaign_windows() {  # CALLS OUT
  local -n _wcalls=$1 _wout=$2
  local call line n=0 listings=0 listed=0 stopping=0
  W_RECORD_TOLD=() W_RENAME_TOLD=() W_MAPPED=1
  for call in "${_wcalls[@]}"; do [[ $call != list-units* ]] || listings=$((listings + 1)); done
  # shellcheck disable=SC2295  # the stamp is a pattern
  for line in "${_wout[@]#$CAMPAIGN_STAMP}"; do
    case $line in
      "$DASHES")
        listed=0 stopping=0
        continue
        ;;
      "Stopping service: "* | "Error finding services: "* | "Warning: failed to record the units to be stopped: "*)
        ((listed)) || n=$((n + 1)) listed=1
        ;;
    esac
    case $line in
      "Stopping service: "*) stopping=1 ;;
      "Warning: failed to record the units to be stopped: "*) W_RECORD_TOLD[n]=1 ;;
      "Error replacing binary: "*) ((!stopping)) || W_RENAME_TOLD[n]=1 ;;
    esac
  done
  ((n == listings)) || W_MAPPED=0
}

# Sets the associative array WINDOWS to the window (the number of listings before it, 0 for
# P_CALLS) of the last stop of each unit that the arrays CALLS... (in order) leave stopped.
campaign_stop_windows() {  # WINDOWS CALLS...
  local -n _windows=$1
  shift
  local name call listings=0
  _windows=()
  for name in "$@"; do
    local -n _swcalls=$name
    for call in "${_swcalls[@]}"; do
      case $call in
        list-units*) [[ $name == P_CALLS ]] || listings=$((listings + 1)) ;;
        "stop "*) _windows[${call#stop }]=$listings ;;
        "start "*) unset "_windows[${call#start }]" ;;
      esac
    done
    unset -n _swcalls
  done
}

# The one kept exception to "no unit down that no record names": a failed rename ends the
# installation with the units it stopped still down and their record removed, told by "Error
# replacing binary", until a later check installs and starts them. Whether a unit whose last
# stop was in WINDOW (campaign_windows) is down for that reason: that check told the line after
# its stops. Nothing else excuses a unit left down.
campaign_kept() {  # WINDOW
  ((W_MAPPED && $1 > 0)) && [[ -n ${W_RENAME_TOLD[$1]:-} ]]
}

# Sets the array CHECKS to the checks of MESSAGES (lines without their date and time), each
# with its line of hyphens.
campaign_checks_of() {  # CHECKS MESSAGES
  local -n _checks=$1
  local rest=$2
  _checks=()
  while [[ $rest == *"$DASHES"$'\n'* ]]; do
    _checks+=("${rest%%"$DASHES"$'\n'*}$DASHES"$'\n')
    rest=${rest#*"$DASHES"$'\n'}
  done
  [[ -z $rest ]] || _checks+=("$rest")
}

# Whether the lines OURS hold an Error or Warning line that the lines THEIRS do not.
campaign_tells_more() {  # OURS THEIRS
  local line
  while IFS= read -r line; do
    [[ $line == Error* || $line == Warning* ]] || continue
    [[ $'\n'$2 == *$'\n'"$line"$'\n'* ]] || return 0
  done <<<"$1"
  return 1
}

# Holds the stand-in's lines in the array VIOLATIONS (one unit each, and the window it was
# stopped in) to what campaign_windows found. With OWN 1 they are the run's that it describes:
# a unit stopped in the window open now is excused when that check could not write the record
# and told so (the installation then goes on without one), one stopped in an earlier window by
# campaign_kept. With OWN 0 they are a later run's: only a unit down before it began is
# excused, by campaign_kept of its window in the associative array WINDOWS.
campaign_judge() {  # WHAT VIOLATIONS OWN [WINDOWS]
  local what=$1 own=$3 line unit when window
  local -n _judged=$2
  local -A _none=()
  local -n _before=${4:-_none}
  local shape='^at "(.*)": ([^ ]+) stopped (in the window open now|in an earlier window|before this run)( \(listing ([0-9]+)\))?, and the record on disk does not name it$'
  for line in "${_judged[@]}"; do
    if [[ $line =~ $shape ]]; then
      unit=${BASH_REMATCH[2]} when=${BASH_REMATCH[3]} window=${BASH_REMATCH[5]:-0}
      if ((own)); then
        case $when in
          "in the window open now") ((W_MAPPED)) && [[ -n ${W_RECORD_TOLD[window]:-} ]] && continue ;;
          "in an earlier window") campaign_kept "$window" && continue ;;
        esac
      elif [[ $when == "before this run" && -n ${_before[$unit]:-} ]]; then
        campaign_kept "${_before[$unit]}" && continue
      fi
    fi
    campaign_violation "$what: $line$( ((W_MAPPED)) || echo " (the run's checks and its listings of units could not be matched)")"
  done
}

# The campaign for one CHECK (keyless_installing, keyless_current, keyed_installing,
# keyed_current_recorded, keyed_current_unrecorded). STANDIN: the quick systemctl stand-in.
# SIGNED and KEY: the updater built with KEY.pub, and the key pair. PAUSE: the library that cuts
# the pause between two checks short. DIMENSIONS: those to run, joined by commas (errno, kill,
# repair, second-check, signal, stdout, command, lasting, path); CAMPAIGN_DIMENSIONS, when
# set, overrides it.
scenario_fault_campaign() {
  local check=${1:?usage: fault_campaign CHECK STANDIN SIGNED KEY PAUSE DIMENSIONS} standin=${2:?} signed=${3:?} key=${4:?}
  CAMPAIGN_PAUSE=${5:?}
  local dimensions=${CAMPAIGN_DIMENSIONS:-${6:?}}
  command -v strace >/dev/null || fail "strace is missing (tools/install-deps.sh installs it)"
  [[ -f $CAMPAIGN_PAUSE ]] || fail "no pause library at $CAMPAIGN_PAUSE (build the campaign-pause target)"
  local t0=$SECONDS
  CAMPAIGN_DIR=$SANDBOX_DIR/campaign
  mkdir -p "$CAMPAIGN_DIR/bin"
  cp "$standin" "$CAMPAIGN_DIR/bin/systemctl"
  CAMPAIGN_FIFO=$CAMPAIGN_DIR/stdout.fifo
  mkfifo "$CAMPAIGN_FIFO" "$CAMPAIGN_DIR/sleep.fifo"
  # Never written: reading it with a time limit is a sleep without a process.
  exec {CAMPAIGN_SLEEP_FD}<>"$CAMPAIGN_DIR/sleep.fifo"
  CAMPAIGN_STATE=fresh CAMPAIGN_CHECKS=1 CAMPAIGN_IGNORED="" CAMPAIGN_ENV=()
  campaign_setup "$check" "$signed" "$key"

  # The fault-free run: what every faulted run is held to, and the calls to fault.
  campaign_baseline "$check/fault-free"
  note "fault-free run: $(printf '%s|' "${B_OUT[@]:3:${#B_OUT[@]}-5}" | cut -c1-600)"
  F_LIST=("${B_LIST[@]}") F_CALLS=("${B_CALLS[@]}")

  CAMPAIGN_VIOLATIONS=()
  local summary=() dimension
  # A dimension may be split between tests: DIMENSION/PART runs that part of it.
  local part
  for dimension in ${dimensions//,/ }; do
    part=""
    [[ $dimension != */* ]] || part=${dimension#*/} dimension=${dimension%%/*}
    declare -F "campaign_dimension_${dimension//-/_}" >/dev/null || fail "no dimension $dimension"
    local before=${#CAMPAIGN_VIOLATIONS[@]} started=$SECONDS
    DIMENSION_RUNS=0 DIMENSION_PART=$part
    "campaign_dimension_${dimension//-/_}"
    CASE=$check
    ((DIMENSION_RUNS)) || fail "the $dimension dimension made no run"
    note "$dimension${part:+ ($part)}: $DIMENSION_RUNS runs in $((SECONDS - started)) s"
    summary+=("campaign $check $dimension: runs=$DIMENSION_RUNS violations=$((${#CAMPAIGN_VIOLATIONS[@]} - before))")
  done
  CASE=$check
  note "time: $((SECONDS - t0)) s"
  printf '%s\n' "${summary[@]}"
  if ((${#CAMPAIGN_VIOLATIONS[@]})); then
    printf '%s\n' "${CAMPAIGN_VIOLATIONS[@]}" >&2
    fail "${#CAMPAIGN_VIOLATIONS[@]} violations"
  fi
}

# The fault-free run of the current state and number of checks, and the restarted check after
# it: sets B_OUT, B_TRACE, B_LIST, B_FILES, B_MESSAGES, B_CALLS and B_SETTLED.
campaign_baseline() {  # CASE
  CASE=$1
  campaign_arrange
  campaign_traced_run ""
  ((R_DASHES && R_STATUS == 143)) ||
    fail "the fault-free run did not end its check (status $R_STATUS): ${R_OUT[*]: -3}"
  ((${#R_VIOLATIONS[@]} == 0)) || fail "the fault-free run: ${R_VIOLATIONS[*]}"
  B_OUT=("${R_OUT[@]}") B_TRACE=("${R_TRACE[@]}") B_LIST=("${R_LIST[@]}") B_FILES=$R_FILES
  B_CALLS=("${R_CALLS[@]}")
  [[ "${R_OUT[*]}" == "${R_LOG[*]}" ]] || fail "the fault-free run's log file differs from its output"
  campaign_join B_MESSAGES B_OUT 1
  campaign_restart
  ((S_DASHES && S_STATUS == 143)) || fail "the restarted fault-free run did not end its check"
  ((${#S_VIOLATIONS[@]} == 0)) || fail "the restarted fault-free run: ${S_VIOLATIONS[*]}"
  B_SETTLED=$S_FILES
  [[ ${S_FILES%% *} == "$(sha "$CAMPAIGN_DIR/published"):755" ]] ||
    fail "the fault-free runs did not leave the published build installed: $S_FILES"
  ((${#B_LIST[@]})) || fail "the fault-free run made no call on the updater's files: $(head -c 2000 "$CAMPAIGN_DIR/strace")"
}

# Sets OCCURRENCES to the calls of the array LIST (campaign_calls lines) to fault, one a line:
# NAME ORDINAL WRITE_OPEN PATH_ARGUMENT KEY; strace counts per process and thread, so one
# run for each name's Nth call hits them all. With STOP (a regular expression), only the calls
# before the first whose paths match it.
campaign_occurrences() {  # LIST [STOP]
  local -n _list=$1
  local stop=${2:-} entry pid name ordinal result write_open path_arg mark callkey
  local -A seen=()
  OCCURRENCES=()
  for entry in "${_list[@]}"; do
    read -r pid name ordinal result write_open path_arg mark callkey <<<"$entry"
    [[ -z $stop || ! $callkey =~ $stop ]] || break
    [[ -z ${seen[$name $ordinal]:-} ]] || continue
    seen[$name $ordinal]=1
    OCCURRENCES+=("$name $ordinal $write_open $path_arg $callkey")
  done
}

# Each call of the check, failed with each error it can really return there.
campaign_dimension_errno() {
  local occurrence name ordinal write_open path_arg callkey errno others=0 entry
  local -A per_name=() defaulted=()
  campaign_occurrences F_LIST
  for occurrence in "${OCCURRENCES[@]}"; do
    read -r name ordinal write_open path_arg callkey <<<"$occurrence"
    per_name[$name]=$((${per_name[$name]:-0} + 1))
    [[ $name =~ $CAMPAIGN_KNOWN ]] || defaulted[$name]=1
    for errno in $(campaign_errnos "$name" "$write_open" "$path_arg"); do
      CASE="$check/errno/$name #$ordinal ($callkey)/$errno"
      campaign_one "$name" "$ordinal" "$callkey" "error=$errno" "$name #$ordinal ($callkey), failed with $errno"
    done
  done
  local counts="" n main_pid=${F_LIST[0]%% *}
  for entry in "${F_LIST[@]}"; do [[ ${entry%% *} == "$main_pid" ]] || others=$((others + 1)); done
  for n in $(printf '%s\n' "${!per_name[@]}" | sort); do
    counts+=" $n ${per_name[$n]}${defaulted[$n]:+ (not in the table: EIO)},"
  done
  CASE=$check
  note "calls enumerated on the updater's files:${counts%,}; ${#F_LIST[@]} in all, $others of them by other threads"
}

# Each call of the check, the process killed as it is entered.
campaign_dimension_kill() {
  local occurrence name ordinal write_open path_arg callkey
  campaign_occurrences F_LIST
  for occurrence in "${OCCURRENCES[@]}"; do
    read -r name ordinal write_open path_arg callkey <<<"$occurrence"
    CASE="$check/kill/$name #$ordinal ($callkey)"
    campaign_one "$name" "$ordinal" "$callkey" signal=SIGKILL "$name #$ordinal ($callkey), killed there"
  done
}

# A check that begins with a record left by a killed updater: each call of its start and
# repair (every call before the check's first on the installed build, the download or the
# signed record) failed with each error, then killed at.
campaign_dimension_repair() {
  local occurrence name ordinal write_open path_arg callkey errno
  CAMPAIGN_STATE=repair
  campaign_baseline "$check/repair/fault-free"
  [[ ${B_CALLS[*]} == *"start $A"*"start $B"* ]] || fail "the fault-free repair started not both units: ${B_CALLS[*]}"
  campaign_occurrences B_LIST "^($BIN|$TMP|$SIGNED_RECORD)(,|\.tmp|$)"
  for occurrence in "${OCCURRENCES[@]}"; do
    read -r name ordinal write_open path_arg callkey <<<"$occurrence"
    for errno in $(campaign_errnos "$name" "$write_open" "$path_arg") SIGKILL; do
      CASE="$check/repair/$name #$ordinal ($callkey)/$errno"
      if [[ $errno == SIGKILL ]]; then
        campaign_one "$name" "$ordinal" "$callkey" signal=SIGKILL "repair: $name #$ordinal ($callkey), killed there"
      else
        campaign_one "$name" "$ordinal" "$callkey" "error=$errno" "repair: $name #$ordinal ($callkey), failed with $errno"
      fi
    done
  done
  CAMPAIGN_STATE=fresh
  campaign_baseline "$check/fault-free again"
}

# One process, two checks: each call of the first failed with each error but an interruption
# (which is retried), and the invariants checked after the second.
campaign_dimension_second_check() {
  local occurrence name ordinal write_open path_arg callkey errno
  CAMPAIGN_CHECKS=2
  campaign_baseline "$check/second-check/fault-free"
  [[ ${B_MESSAGES#*$'\n'"$DASHES"$'\n'} == *"$DASHES"* ]] || fail "the two-check fault-free run made one check"
  campaign_occurrences F_LIST
  for occurrence in "${OCCURRENCES[@]}"; do
    read -r name ordinal write_open path_arg callkey <<<"$occurrence"
    for errno in $(campaign_errnos "$name" "$write_open" "$path_arg"); do
      [[ $errno != EINTR ]] || continue
      CASE="$check/second-check/$name #$ordinal ($callkey)/$errno"
      campaign_one "$name" "$ordinal" "$callkey" "error=$errno" "second check after $name #$ordinal ($callkey) failed with $errno"
    done
  done
  CAMPAIGN_CHECKS=1
  campaign_baseline "$check/fault-free again"
}

# Faults that last: each call of the checks on each of its paths (each NAME and KEY of the
# fault-free run, the calls of three checks in one process) failed at every occurrence, with
# the first error that campaign_errnos gives it but an interruption, through three checks of
# one process; then cleared, for the restarted updater's check.
campaign_dimension_lasting() {
  local entry pid name ordinal result write_open path_arg mark callkey errno e skipped=0 faulted=""
  local -A seen=()
  CAMPAIGN_CHECKS=3
  campaign_baseline "$check/lasting/fault-free"
  local ends=0 line
  for line in "${B_OUT[@]#$CAMPAIGN_STAMP}"; do [[ $line != "$DASHES" ]] || ends=$((ends + 1)); done
  ((ends == 3)) || fail "the three-check fault-free run made $ends checks"
  for entry in "${B_LIST[@]}"; do
    read -r pid name ordinal result write_open path_arg mark callkey <<<"$entry"
    [[ -z ${seen[$name $callkey]:-} ]] || continue
    seen[$name $callkey]=1
    errno=""
    for e in $(campaign_errnos "$name" "$write_open" "$path_arg"); do
      [[ $e == EINTR ]] || { errno=$e && break; }
    done
    # Only interrupted elsewhere: nothing realistic lasts.
    [[ -n $errno ]] || continue
    # A call that names none of the paths can't be aimed at alone.
    [[ $callkey != - ]] || { skipped=$((skipped + 1)) && continue; }
    CASE="$check/lasting/$name ($callkey)/$errno"
    faulted+=" $name ($callkey) $errno,"
    campaign_lasting_one "$name" "$callkey" "$errno" "$name ($callkey) failed with $errno at every call for three checks"
  done
  CASE=$check
  note "lasting, each failed at every call:${faulted%,}"
  ((!skipped)) || note "lasting: $skipped calls that name no path not faulted"
  CAMPAIGN_CHECKS=1
  campaign_baseline "$check/fault-free again"
}

# One run of the lasting dimension: every NAME call on the paths of KEY (-P on those alone)
# fails with ERRNO, through the three checks of one process. At every systemctl call each unit
# down is named by the record on disk or stopped in the window open now, that one only when
# the record could not be written and that was told; at the end each unit down is named by the
# record; or else campaign_kept names it. No hang, the installed file whole at every call,
# nothing that failed told as done, and a fault that changes anything is told. Then the
# restarted updater's check, fault-free, heals everything (campaign_check_restart).
campaign_lasting_one() {  # NAME KEY ERRNO WHAT
  local name=$1 callkey=$2 errno=$3 what=$4 attempt entry pid n o result write_open path_arg mark key line
  local failed=0 missed=0 CAMPAIGN_TRACED=CAMPAIGN_LASTING_PATHS
  DIMENSION_RUNS=$((DIMENSION_RUNS + 1))
  IFS=, read -r -a CAMPAIGN_LASTING_PATHS <<<"$callkey"
  # A call that the fault-free run made may be missing from a run whose build the network
  # delivers in other pieces: tried once more before it counts against the campaign.
  for attempt in 1 2; do
    campaign_arrange
    campaign_traced_run "$name:error=$errno:when=1+"
    failed=0 missed=0
    for entry in "${R_LIST[@]}"; do
      read -r pid n o result write_open path_arg mark key <<<"$entry"
      [[ $n == "$name" ]] || continue
      if [[ $mark == injected && $result == "$errno" ]]; then
        [[ $key != "$callkey" ]] || failed=$((failed + 1))
      else
        missed=$((missed + 1))
      fi
    done
    ((!failed)) || break
  done
  if ((!failed)); then
    campaign_violation "$what: the fault landed on no call, twice"
    return
  fi
  ((!missed)) || campaign_violation "$what: $missed of its calls on those paths were not failed"
  [[ -z $R_STDERR ]] || campaign_violation "$what: standard error: $R_STDERR"
  campaign_windows R_CALLS R_OUT
  campaign_judge "$what" R_VIOLATIONS 1

  local messages log_fault=0 at_start=0
  campaign_join messages R_OUT 1
  [[ $callkey != "$LOG" ]] || log_fault=1
  if ((R_HUNG)); then
    campaign_violation "$what: ${R_HANG}: hung"
  elif ((log_fault)) && [[ $R_STATUS == 1 && ${#R_OUT[@]} == 1 && ${R_OUT[0]} == "Failed to open log file: open $LOG: "* ]]; then
    # The one documented way out: a log file that cannot be opened at start.
    at_start=1
  elif ((!R_DASHES || R_STATUS != 143)); then
    campaign_violation "$what: the three checks did not end with the process alive (ended them: $R_DASHES, wait status $R_STATUS)"
  fi

  # The installed file: whole, one build or the other, at every systemctl call and at the end.
  local bin=${R_FILES%% *} seen_sha
  [[ ${bin%%:*} == "$CAMPAIGN_INSTALLED" || ${bin%%:*} == "$CAMPAIGN_PUBLISHED" ]] ||
    campaign_violation "$what: $BIN is neither build (sha256 ${bin%%:*})"
  [[ ${bin#*:} == 755 ]] || campaign_violation "$what: $BIN left with mode ${bin#*:}"
  for entry in "${R_TRACE[@]}"; do
    # ARGS | last message | sha256 | mode: counted from the end, past any "|" in a message.
    seen_sha=${entry% | *}
    seen_sha=${seen_sha##* | }
    [[ $seen_sha == "$CAMPAIGN_INSTALLED" || $seen_sha == "$CAMPAIGN_PUBLISHED" ]] ||
      campaign_violation "$what: at \"${entry%% |*}\", $BIN was neither build (sha256 $seen_sha)"
  done
  # Nothing that failed is told as done; nothing undoes an installation, so the end tells.
  if [[ $messages == *$'\n'"Binary updated successfully at "* && ${bin%%:*} != "$CAMPAIGN_PUBLISHED" ]]; then
    campaign_violation "$what: \"Binary updated successfully\" with the new build not in place"
  fi
  if [[ $messages == *$'\n'"Local binary is already up to date"* && ${bin%%:*} != "$CAMPAIGN_PUBLISHED" ]]; then
    campaign_violation "$what: \"already up to date\" with another build installed"
  fi
  if [[ $messages == *$'\n'"Kept a signed record"* && $(cut -d' ' -f5 <<<"$R_FILES") != $(cut -d' ' -f5 <<<"$B_SETTLED") ]]; then
    campaign_violation "$what: \"Kept a signed record\", but the record is not the published build's"
  fi
  # A failed write to the log file loses its line from the file alone.
  if ((!log_fault)) && [[ "${R_OUT[*]}" != "${R_LOG[*]}" ]]; then
    campaign_violation "$what: the log file and standard output differ: $(diff <(printf '%s\n' "${R_LOG[@]}") <(printf '%s\n' "${R_OUT[@]}") | grep '^[<>]' | head -n 4 | tr '\n' ' ' || true)"
  fi

  # At the end, as at every call: each unit down is named by the record, or kept.
  local -A down_in=()
  local unit record
  campaign_stop_windows down_in P_CALLS R_CALLS
  printf -v record '%s\n' "${R_RECORD[@]}"
  for unit in "${!down_in[@]}"; do
    [[ $'\n'$record != *$'\n'"$unit"$'\n'* ]] || continue
    campaign_kept "${down_in[$unit]}" ||
      campaign_violation "$what: $unit left stopped at the end, and no record names it (calls: ${R_CALLS[*]})"
  done

  # A fault either changes nothing anyone could see, or is told by an Error or Warning line;
  # and each check whose lines it changed tells it again, since a person may read any one.
  if ((!at_start)); then
    local same=1 trace base_trace told=0 k
    local -a ours theirs
    campaign_checks_of ours "$messages"
    campaign_checks_of theirs "$B_MESSAGES"
    for ((k = 0; k < ${#ours[@]}; k++)); do
      [[ ${ours[k]} != "${theirs[k]:-}" ]] || continue
      campaign_tells_more "${ours[k]}" "${theirs[k]:-}" ||
        campaign_violation "$what: check $((k + 1)) differs, and tells no Error or Warning: $(diff <(printf '%s' "${theirs[k]:-}") <(printf '%s' "${ours[k]}") | grep '^[<>]' | head -n 4 | tr '\n' ' ' || true)"
    done
    [[ $messages == "$B_MESSAGES" && $R_FILES == "$B_FILES" ]] || same=0
    campaign_join trace R_TRACE 0
    campaign_join base_trace B_TRACE 0
    if ((log_fault)); then
      trace=$(cut -d'|' -f1,3,4 <<<"$trace") base_trace=$(cut -d'|' -f1,3,4 <<<"$base_trace")
    fi
    [[ $trace == "$base_trace" ]] || same=0
    for line in "${R_OUT[@]#$CAMPAIGN_STAMP}"; do
      [[ $line == Error* || $line == Warning* ]] || continue
      [[ $'\n'$B_MESSAGES == *$'\n'"$line"$'\n'* ]] || { told=1 && break; }
    done
    if ((same)); then
      [[ ! $name =~ ^(fsync|fdatasync|sync_file_range)$ ]] ||
        campaign_violation "$what: the flush failed and nothing told it; the checks went on as if their data were on disk"
    elif ((!told)); then
      campaign_violation "$what: changed the checks without a line beginning Error or Warning: $(campaign_difference)"
    fi
  fi

  campaign_check_restart "$what"
}

# Each call of the check, and each systemctl call it makes, with SIGTERM, SIGINT and SIGHUP
# delivered there; then the same with the signal inherited as ignored. The part signed-record
# takes only the calls on the signed record's folder and files, which a keyed installation
# adds to a keyless one's, in both ways. CAMPAIGN_SIGNALS, when set, names fewer signals, to
# try a change quickly.
campaign_dimension_signal() {
  local occurrence name ordinal write_open path_arg callkey signal ignored k modes="0 1" only=""
  local stop_signals=${CAMPAIGN_SIGNALS:-SIGTERM SIGINT SIGHUP}
  case ${DIMENSION_PART:-} in
    default) modes=0 ;;
    ignored) modes=1 ;;
    signed-record) only="(^|,)${SIGNED_RECORD%/*}(/|,|$)" ;;
    "") ;;
    *) fail "no part $DIMENSION_PART of the signal dimension" ;;
  esac
  campaign_occurrences F_LIST
  for ignored in $modes; do
    for signal in $stop_signals; do
      CAMPAIGN_IGNORED=""
      ((!ignored)) || CAMPAIGN_IGNORED=$signal
      for occurrence in "${OCCURRENCES[@]}"; do
        read -r name ordinal write_open path_arg callkey <<<"$occurrence"
        [[ -z $only || $callkey =~ $only ]] || continue
        CASE="$check/signal/$name #$ordinal ($callkey)/$signal${CAMPAIGN_IGNORED:+ ignored}"
        campaign_one "$name" "$ordinal" "$callkey" "signal=$signal" "$signal${CAMPAIGN_IGNORED:+ (inherited as ignored)} at $name #$ordinal ($callkey)"
      done
      [[ -z $only ]] || continue
      for ((k = 1; k <= ${#F_CALLS[@]}; k++)); do
        CASE="$check/signal/systemctl #$k (${F_CALLS[k - 1]})/$signal${CAMPAIGN_IGNORED:+ ignored}"
        campaign_one systemctl "$k" "${F_CALLS[k - 1]}" "standin=$signal" "$signal${CAMPAIGN_IGNORED:+ (inherited as ignored)} to the updater and to systemctl #$k (${F_CALLS[k - 1]})"
      done
    done
  done
  CAMPAIGN_IGNORED=""
}

# Makes the builds and states of CHECK: CAMPAIGN_DIR/installed (and installed.record, the
# signed record kept for it, when the check starts with one) and published (and its
# signature, when keyed), and sets UPDATER.
campaign_setup() {  # CHECK SIGNED KEY
  local check=$1 signed=$2 key=$3 dir=$CAMPAIGN_DIR
  # Small, but over a few of the download's writes and of the comparison's reads. The new
  # build is as long as the old one and begins as it does, so a keyed installation compares
  # the download with the installed file until they differ, then copies what agreed from it.
  make_build "$dir/old" 40000
  { head -c 20000 "$dir/old"; head -c $(($(stat -c %s "$dir/old") - 20000)) /dev/urandom; } >"$dir/new"
  rm -f "$dir/installed.record"
  case $check in
    keyless_installing) cp "$dir/old" "$dir/installed" && cp "$dir/new" "$dir/published" ;;
    keyless_current) cp "$dir/new" "$dir/installed" && cp "$dir/new" "$dir/published" ;;
    keyed_installing | keyed_current_recorded | keyed_current_unrecorded)
      UPDATER=$signed
      # Signed as the file they are published as, whose name the trusted comment carries.
      local name
      for name in old new; do
        mkdir -p "$dir/sign-$name"
        cp "$dir/$name" "$dir/sign-$name/corvanix_amd64"
        minisign -S -s "$key.key" -m "$dir/sign-$name/corvanix_amd64" >/dev/null
        cp "$dir/sign-$name/corvanix_amd64.minisig" "$dir/$name.minisig"
      done
      case $check in
        keyed_installing)
          cp "$dir/old" "$dir/installed"
          campaign_record_of old >"$dir/installed.record"
          ;;
        keyed_current_recorded)
          cp "$dir/new" "$dir/installed"
          campaign_record_of new >"$dir/installed.record"
          ;;
        keyed_current_unrecorded) cp "$dir/new" "$dir/installed" ;;
      esac
      cp "$dir/new" "$dir/published"
      publish_signature "$dir/new.minisig"
      ;;
    *) fail "unknown check $check (keyless_installing, keyless_current, keyed_installing, keyed_current_recorded, keyed_current_unrecorded)" ;;
  esac
  publish "$dir/published"
  chmod 0755 "$dir/installed"
  [[ ! -e $dir/installed.record ]] || chmod 0600 "$dir/installed.record"
  CAMPAIGN_INSTALLED=$(sha "$dir/installed") CAMPAIGN_PUBLISHED=$(sha "$dir/published")
}

# The signed record the updater keeps for build NAME, made by the updater itself: installed
# onto an empty machine, with NAME and its signature published.
campaign_record_of() {  # NAME
  local dir=$CAMPAIGN_DIR
  rm -rf /run/corvanix-updater "$BIN" "$TMP" "$SIGNED_RECORD" "$LOG"
  publish "$dir/$1"
  publish_signature "$dir/$1.minisig"
  campaign_exec 0 env PATH="$dir/bin:$PATH" CAMPAIGN_SYSTEMCTL_DIR="$SC" "$UPDATER"
  if [[ ! -f $SIGNED_RECORD ]] || ! cmp -s "$BIN" "$dir/$1"; then
    fail "the updater did not install $1 with a signed record: ${CAMPAIGN_OUT[*]}"
  fi
  cat "$SIGNED_RECORD"
}

# Records a violation of the current run.
campaign_violation() { CAMPAIGN_VIOLATIONS+=("VIOLATION [$CASE]: $*"); }

# One run: the NAME call number ORDINAL on the updater's files (KEY: the paths it names) gets
# INJECT (error=ERRNO, or signal=SIGNAL as it is entered), or with NAME systemctl, the stand-in's
# call number ORDINAL (KEY: its arguments) sends a stop signal (standin=SIGNAL); then, but after
# two checks, the restarted updater's check; then the invariants. WHAT names the run in
# violations.
campaign_one() {  # NAME ORDINAL KEY INJECT WHAT
  local name=$1 ordinal=$2 callkey=$3 inject=$4 what=$5 landed="" attempt entry at=-1 i
  local pid n o result write_open path_arg mark key
  DIMENSION_RUNS=$((DIMENSION_RUNS + 1))
  local kind errno="" signal=""
  case $inject in
    error=*) kind=errno errno=${inject#error=} ;;
    signal=SIGKILL) kind="kill" ;;
    signal=* | standin=*) kind=stop signal=${inject#*=} ;;
    command=*) kind="command" ;;
  esac
  [[ -z $CAMPAIGN_IGNORED ]] || kind=ignored
  # A call that the fault-free run made may be missing from a run whose build the network
  # delivers in other pieces: tried once more before it counts against the campaign.
  for attempt in 1 2; do
    campaign_arrange
    if [[ $kind == command ]]; then
      local CAMPAIGN_ENV=(CAMPAIGN_FAULT_AT="$ordinal" CAMPAIGN_FAULT="${inject#command=}")
      campaign_traced_run ""
      landed=$R_FAULTED
    elif [[ $name == systemctl ]]; then
      local CAMPAIGN_ENV=(CAMPAIGN_SIGNAL_AT="$ordinal" CAMPAIGN_SIGNAL="$(kill -l "$signal")")
      campaign_traced_run ""
      landed=$R_SIGNALLED
    else
      campaign_traced_run "$name:$inject:when=$ordinal"
      # strace marks a failed call and a kill; a signal that is caught, held or ignored leaves
      # no mark, and is sent as the call is entered: that call being made is its landing.
      for ((i = 0; i < ${#R_LIST[@]}; i++)); do
        read -r pid n o result write_open path_arg mark key <<<"${R_LIST[i]}"
        [[ $n == "$name" && $o == "$ordinal" ]] || continue
        if [[ $mark != - || $kind == stop || $kind == ignored ]]; then landed=$key at=$i; break; fi
      done
    fi
    [[ -z $landed ]] || break
  done
  if [[ -z $landed ]]; then
    local made=()
    for entry in "${R_LIST[@]}"; do read -r pid n o _ <<<"$entry" && made+=("$n#$o"); done
    campaign_violation "$what: the fault landed on no call, twice; the run's calls: ${made[*]} ${R_CALLS[*]}"
    return
  fi
  [[ $landed == "$callkey" ]] || campaign_violation "$what: landed on $name #$ordinal of $landed instead"
  [[ -z $R_STDERR ]] || campaign_violation "$what: standard error: $R_STDERR"
  campaign_windows R_CALLS R_OUT
  campaign_judge "$what" R_VIOLATIONS 1

  local log_fault=0
  [[ $kind =~ ^(errno|kill)$ && $name =~ ^(write|pwrite64|writev|pwritev|pwritev2)$ && $callkey == "$LOG" ]] && log_fault=1
  local messages
  campaign_join messages R_OUT 1

  # How it ended: killed where it was meant to be; ended by the stop signal delivered; or its
  # check ended and it went on into its pause, where the SIGTERM sent then ended it. The one
  # documented way out: a log file that cannot be opened at start.
  local at_start=0
  if [[ $kind == kill ]]; then
    ((R_STATUS == 137)) || campaign_violation "$what: wait status $R_STATUS, not death by SIGKILL"
  elif ((R_HUNG)); then
    campaign_violation "$what: ${R_HANG}: hung"
  elif [[ $kind == stop ]]; then
    ((R_STATUS == 128 + $(kill -l "$signal"))) ||
      campaign_violation "$what: wait status $R_STATUS, not an exit by $signal (ended its check: $R_DASHES)"
  elif [[ $kind == errno && $callkey == "$LOG" && $R_STATUS == 1 && ${#R_OUT[@]} == 1 &&
    ${R_OUT[0]} == "Failed to open log file: open $LOG: "* ]]; then
    at_start=1
  elif ((!R_DASHES || R_STATUS != 143)); then
    campaign_violation "$what: the check did not end with the process alive (ended its check: $R_DASHES, wait status $R_STATUS)"
  fi

  # The installed file: whole, the old build or the new, executable.
  local bin=${R_FILES%% *}
  local bin_sha=${bin%%:*} bin_mode=${bin#*:}
  [[ $bin_sha == "$CAMPAIGN_INSTALLED" || $bin_sha == "$CAMPAIGN_PUBLISHED" ]] ||
    campaign_violation "$what: $BIN is neither build (sha256 $bin_sha)"
  [[ $bin_mode == 755 ]] || campaign_violation "$what: $BIN left with mode $bin_mode"
  # Nothing that failed is told as done.
  if [[ $messages == *$'\n'"Binary updated successfully at "* && $bin_sha != "$CAMPAIGN_PUBLISHED" ]]; then
    campaign_violation "$what: \"Binary updated successfully\" with the new build not in place"
  fi
  if [[ $messages == *$'\n'"Local binary is already up to date"* && $bin_sha != "$CAMPAIGN_PUBLISHED" ]]; then
    campaign_violation "$what: \"already up to date\" with another build installed"
  fi
  local signed_now signed_settled
  signed_now=$(cut -d' ' -f5 <<<"$R_FILES") signed_settled=$(cut -d' ' -f5 <<<"$B_SETTLED")
  if [[ $messages == *$'\n'"Kept a signed record"* && $signed_now != "$signed_settled" ]]; then
    campaign_violation "$what: \"Kept a signed record\", but the record is not the published build's"
  fi

  # Standard output and the log file hold the same lines; a failed write to the log file
  # loses its line from the file alone (as the manual page says), a kill at it the last one.
  if ((!at_start)); then
    if ((log_fault)) && [[ $errno != EINTR ]]; then
      campaign_lacks_at_most_one R_OUT R_LOG ||
        campaign_violation "$what: the log file lacks more than the line whose write failed: $(diff <(printf '%s\n' "${R_LOG[@]}") <(printf '%s\n' "${R_OUT[@]}") | grep '^[<>]' | head -n 4 | tr '\n' ' ' || true)"
    elif [[ "${R_OUT[*]}" != "${R_LOG[*]}" ]]; then
      campaign_violation "$what: the log file and standard output differ: $(diff <(printf '%s\n' "${R_LOG[@]}") <(printf '%s\n' "${R_OUT[@]}") | grep '^[<>]' | head -n 4 | tr '\n' ' ' || true)"
    fi
  fi

  local left=() unit record
  campaign_left_stopped left P_CALLS R_CALLS
  printf -v record '%s\n' "${R_RECORD[@]}"
  if [[ $kind == kill ]]; then
    # A unit the killed run left stopped is named by the record, so that the restart starts
    # it whatever it then finds published.
    for unit in "${left[@]}"; do
      [[ $'\n'$record == *$'\n'"$unit"$'\n'* ]] ||
        campaign_violation "$what: $unit left stopped, and no record names it (calls: ${R_CALLS[*]})"
    done
  elif [[ $kind == stop ]]; then
    # Inside a window, every unit it stopped is started again before the exit; outside one,
    # it exits at once, having stopped nothing. Units a killed updater left stay named.
    for unit in "${left[@]}"; do
      if [[ " ${P_CALLS[*]} " == *" stop $unit "* && $'\n'$record == *$'\n'"$unit"$'\n'* ]]; then continue; fi
      campaign_violation "$what: $unit left stopped at the exit (calls: ${R_CALLS[*]})"
    done
    local outside=0
    if [[ $name == systemctl ]]; then
      [[ $callkey != list-units* ]] || outside=1
    else
      outside=1
      for ((i = 0; i < at; i++)); do
        [[ ${R_LIST[i]##* } != *"$RECORD"* ]] || { outside=0; break; }
      done
    fi
    if ((outside)) && [[ " ${R_CALLS[*]}" == *" stop "* ]]; then
      campaign_violation "$what: a stop requested outside a window, and units were stopped after it: ${R_CALLS[*]}"
    fi
  elif ((!at_start)); then
    # A fault either changes nothing anyone could see, or is told by an Error or Warning line;
    # an ignored signal changes nothing.
    local same=1 trace base_trace
    [[ $messages == "$B_MESSAGES" ]] || same=0
    [[ $R_FILES == "$B_FILES" ]] || same=0
    campaign_join trace R_TRACE 0
    campaign_join base_trace B_TRACE 0
    # What a call saw of the log file is the log file's business when its write failed.
    if ((log_fault)); then
      trace=$(cut -d'|' -f1,3,4 <<<"$trace") base_trace=$(cut -d'|' -f1,3,4 <<<"$base_trace")
    fi
    [[ $trace == "$base_trace" ]] || same=0
    local told=0 line
    for line in "${R_OUT[@]#$CAMPAIGN_STAMP}"; do
      [[ $line == Error* || $line == Warning* ]] || continue
      [[ $'\n'$B_MESSAGES == *$'\n'"$line"$'\n'* ]] || { told=1; break; }
    done
    if [[ $kind == ignored ]]; then
      # Unchanged, it left what the fault-free run left, whose restart was checked already.
      ((!same)) || return 0
      campaign_violation "$what: the ignored signal changed the check: $(campaign_difference)"
    elif [[ $kind == command ]]; then
      campaign_check_command "$callkey" "${inject#command=}" "$what" "$same" "$told" "$messages"
    elif [[ $errno == EINTR ]]; then
      local before=0 after=0
      for entry in "${B_LIST[@]}"; do read -r _ n _ <<<"$entry" && [[ $n == "$name" ]] && before=$((before + 1)); done
      for entry in "${R_LIST[@]}"; do read -r _ n _ <<<"$entry" && [[ $n == "$name" ]] && after=$((after + 1)); done
      ((same)) || campaign_violation "$what: the interrupted call changed the check: $(campaign_difference)"
      ((after > before)) || campaign_violation "$what: the interrupted call was not made again"
    elif ((CAMPAIGN_CHECKS > 1)); then
      campaign_check_second "$what"
      return
    elif ((same)); then
      # A failed flush leaves no mark on anything seen afterwards: only telling it is sound.
      [[ ! $name =~ ^(fsync|fdatasync|sync_file_range)$ ]] ||
        campaign_violation "$what: the flush failed and nothing told it; the check went on as if its data were on disk"
    elif ((!told)); then
      campaign_violation "$what: changed the check without a line beginning Error or Warning: $(campaign_difference)"
    fi
  fi

  ((CAMPAIGN_CHECKS == 1)) || return 0
  campaign_check_restart "$what"
}

# The lines the manual lists for a systemctl call (ARGS) that failed as FAULT (exit1, killed,
# slow, garbage, long); a slow one changes nothing, and no unit a record does not name is left
# stopped. SAME and TOLD: what campaign_one found.
campaign_check_command() {  # ARGS FAULT WHAT SAME TOLD MESSAGES
  local call=$1 fault=$2 what=$3 same=$4 told=$5 messages=$6 cause="" expected="" left=() unit record
  case $fault in
    exit1) cause="exit status 1" ;;
    killed) cause="signal: killed" ;;
  esac
  if [[ -n $cause ]]; then
    case $call in
      list-units*) expected="Error finding services: $cause" ;;
      "stop "*) expected="Warning: failed to stop ${call#stop }: $cause" ;;
      "start "*) expected="Warning: failed to start ${call#start }: $cause" ;;
    esac
  fi
  [[ -z $expected || $'\n'$messages == *$'\n'"$expected"$'\n'* ]] ||
    campaign_violation "$what: no line \"$expected\""
  if [[ $fault == exit1 && $call == "stop "* ]]; then
    expected="Warning: ${call#stop } was not stopped and may still run the earlier build"
    [[ $'\n'$messages == *$'\n'"$expected"$'\n'* ]] || campaign_violation "$what: no line \"$expected\""
  fi
  if [[ $fault == slow ]]; then
    ((same)) || campaign_violation "$what: a slow call changed the check: $(campaign_difference)"
  elif ((!same && !told)); then
    campaign_violation "$what: changed the check without a line beginning Error or Warning: $(campaign_difference)"
  fi
  campaign_left_stopped left P_CALLS R_CALLS
  printf -v record '%s\n' "${R_RECORD[@]}"
  for unit in "${left[@]}"; do
    [[ $'\n'$record == *$'\n'"$unit"$'\n'* ]] ||
      campaign_violation "$what: $unit left stopped, and no record names it (calls: ${R_CALLS[*]})"
  done
}

# Each systemctl call of the check in turn exits 1, is killed, takes 3 s; a listing also
# prints garbage, or a 1 MiB line.
campaign_dimension_command() {
  local k fault faults
  ((${#F_CALLS[@]})) || fail "the check makes no systemctl call"
  for ((k = 1; k <= ${#F_CALLS[@]}; k++)); do
    faults="exit1 killed slow"
    [[ ${F_CALLS[k - 1]} != list-units* ]] || faults+=" garbage long"
    for fault in $faults; do
      CASE="$check/command/systemctl #$k (${F_CALLS[k - 1]})/$fault"
      campaign_one systemctl "$k" "${F_CALLS[k - 1]}" "command=$fault" "systemctl #$k (${F_CALLS[k - 1]}) $fault"
    done
  done
}

# After a fault in the first of two checks in one process: the second, fault-free, leaves
# every unit running on the published build, nothing of an installation but what a finished
# one leaves, and tells no Error or Warning. What the first check carried over (the record
# attempts, the log's descriptor, a descriptor a failed close kept) must not fail it again.
campaign_check_second() {  # WHAT
  local what="$1, second check" line second=0 left=()
  for line in "${R_OUT[@]#$CAMPAIGN_STAMP}"; do
    if ((second)) && [[ $line == Error* || $line == Warning* ]]; then
      campaign_violation "$what: $line"
    fi
    [[ $line != "$DASHES" ]] || second=1
  done
  ((second)) || campaign_violation "$what: no second check"
  campaign_left_stopped left P_CALLS R_CALLS
  ((${#left[@]} == 0)) || campaign_violation "$what: still stopped at the end of the second check: ${left[*]}"
  [[ $R_FILES == "$B_SETTLED" ]] ||
    campaign_violation "$what: left $R_FILES, expected $B_SETTLED (installed:mode download:mode record record.tmp signed signed.tmp)"
}

# What a faulted run did differently from the fault-free one: its lines, or else what the
# stand-in saw, or else the files.
campaign_difference() {
  local d
  d=$(diff <(printf '%s' "$B_MESSAGES") <(printf '%s\n' "${R_OUT[@]#$CAMPAIGN_STAMP}") |
    grep '^[<>]' | head -n 4 | tr '\n' ' ') || true
  [[ -n $d ]] || d=$(diff <(printf '%s\n' "${B_TRACE[@]}") <(printf '%s\n' "${R_TRACE[@]}") |
    grep '^[<>]' | head -n 4 | tr '\n' ' ') || true
  [[ -n $d ]] || d="files: $B_FILES -> $R_FILES"
  echo "$d"
}

# The restarted updater's check: its repair, then the check. Afterwards every unit stopped is
# running again, the published build is installed whole, and nothing of an installation is
# left but what a finished one leaves (the signed record, with keys).
campaign_check_restart() {  # WHAT
  local what="$1, restarted" line
  campaign_restart
  if ((S_HUNG)); then
    campaign_violation "$what: ${S_HANG}: hung"
  elif ((!S_DASHES || S_STATUS != 143)); then
    campaign_violation "$what: the check did not end with the process alive (wait status $S_STATUS)"
  fi
  [[ -z $S_STDERR ]] || campaign_violation "$what: standard error: $S_STDERR"
  # Units the faulted run left down may be down when it begins, only as campaign_kept allows.
  local -A stopped_in=()
  campaign_windows R_CALLS R_OUT
  campaign_stop_windows stopped_in P_CALLS R_CALLS
  campaign_judge "$what" S_VIOLATIONS 0 stopped_in
  [[ "${S_OUT[*]}" == "${S_LOG[*]}" ]] ||
    campaign_violation "$what: the log file and standard output differ"
  for line in "${S_OUT[@]#$CAMPAIGN_STAMP}"; do
    [[ $line == Error* || $line == Warning* ]] && campaign_violation "$what: $line"
  done
  local left=()
  campaign_left_stopped left P_CALLS R_CALLS S_CALLS
  ((${#left[@]} == 0)) || campaign_violation "$what: still stopped at the end of its check: ${left[*]}"
  [[ $S_FILES == "$B_SETTLED" ]] ||
    campaign_violation "$what: left $S_FILES, expected $B_SETTLED (installed:mode download:mode record record.tmp signed signed.tmp)"
}

# Standard output is a path: before each write to it in turn, the reader goes away, so that
# write and every later one fail with EPIPE and raise SIGPIPE; then the same with SIGPIPE
# inherited as ignored; and one run with standard output /dev/full. The writes come from a
# fault-free run traced on standard output alone.
campaign_dimension_stdout() {
  local CAMPAIGN_TRACED=CAMPAIGN_STDOUT_PATHS CAMPAIGN_WATCH_LOG=1 entry pid name ordinal writes=() k ignored
  CAMPAIGN_STDOUT_PATHS=("$CAMPAIGN_FIFO")
  CASE="$check/stdout/fault-free"
  campaign_arrange
  campaign_traced_run ""
  ((R_DASHES && R_STATUS == 143)) || fail "the fault-free run did not end its check (status $R_STATUS)"
  for entry in "${R_LIST[@]}"; do
    read -r pid name ordinal _ <<<"$entry"
    [[ ! $name =~ ^(write|writev|pwrite64)$ ]] || writes+=("$name $ordinal")
  done
  # One write a line: the Nth write is the Nth line, which tells where the window is.
  ((${#writes[@]} == ${#B_OUT[@]})) ||
    fail "${#writes[@]} writes to standard output for ${#B_OUT[@]} lines: $(head -c 1000 "$CAMPAIGN_DIR/strace")"
  for ignored in 0 1; do
    CAMPAIGN_IGNORED=""
    ((!ignored)) || CAMPAIGN_IGNORED=SIGPIPE
    for ((k = 0; k < ${#writes[@]}; k++)); do
      read -r name ordinal <<<"${writes[k]}"
      CASE="$check/stdout/$name #$ordinal${CAMPAIGN_IGNORED:+/SIGPIPE ignored}"
      campaign_stdout_one "$name" "$ordinal" "$k" "the reader gone before line $((k + 1)) (${B_OUT[k]#$CAMPAIGN_STAMP})${CAMPAIGN_IGNORED:+, SIGPIPE inherited as ignored}"
    done
  done
  CAMPAIGN_IGNORED=""
  CASE="$check/stdout//dev/full"
  local CAMPAIGN_STDOUT=/dev/full
  campaign_stdout_one "" 0 -1 "standard output /dev/full"
}

# One run of the stdout dimension: NAME's call ORDINAL on standard output (the line INDEX of
# the fault-free run) and every later one fail with EPIPE and raise SIGPIPE; with INDEX -1,
# none is injected (standard output is already broken). A line that can't reach standard
# output still reaches the log file. Where SIGPIPE is ignored, or standard output is full, the
# check goes on as if nothing happened. Else a broken pipe outside a window ends the updater
# at that line, having stopped nothing after it; inside one it is held: every unit is started
# again, the installation finished as the fault-free run finished it, and the exit is by
# SIGPIPE afterwards.
campaign_stdout_one() {  # NAME ORDINAL INDEX WHAT
  local name=$1 ordinal=$2 index=$3 what=$4 entry pid n o result write_open path_arg mark key
  DIMENSION_RUNS=$((DIMENSION_RUNS + 1))
  campaign_arrange
  if ((index < 0)); then
    campaign_traced_run ""
  else
    campaign_traced_run "$name:error=EPIPE:signal=SIGPIPE:when=$ordinal+"
    local landed=0
    for entry in "${R_LIST[@]}"; do
      read -r pid n o result write_open path_arg mark key <<<"$entry"
      [[ $n != "$name" || $o != "$ordinal" || $mark == - ]] || landed=1
    done
    ((landed)) || { campaign_violation "$what: the fault landed on no call"; return; }
  fi
  [[ -z $R_STDERR ]] || campaign_violation "$what: standard error: $R_STDERR"
  for entry in "${R_VIOLATIONS[@]}"; do campaign_violation "$what: $entry"; done
  local bin=${R_FILES%% *}
  [[ ${bin%%:*} == "$CAMPAIGN_INSTALLED" || ${bin%%:*} == "$CAMPAIGN_PUBLISHED" ]] ||
    campaign_violation "$what: $BIN is neither build"
  local logged base=() i first_stop=-1 last_start=-1 left=()
  campaign_join logged R_LOG 1
  mapfile -t base <<<"${B_MESSAGES%$'\n'}"
  for ((i = 0; i < ${#base[@]}; i++)); do
    [[ ${base[i]} != "Stopping service: "* ]] || ((first_stop >= 0)) || first_stop=$i
    [[ ${base[i]} != "Starting service: "* ]] || last_start=$i
  done
  campaign_left_stopped left P_CALLS R_CALLS
  if ((R_HUNG)); then
    campaign_violation "$what: ${R_HANG}: hung"
  elif [[ -n $CAMPAIGN_IGNORED || $index -lt 0 ]]; then
    ((R_DASHES && R_STATUS == 143)) ||
      campaign_violation "$what: the check did not end with the process alive (wait status $R_STATUS)"
    # A character device is no pipe: the first line may name another kind of run.
    local expected=$B_MESSAGES
    if ((index < 0)); then logged=${logged#*$'\n'} expected=${expected#*$'\n'}; fi
    [[ $logged == "$expected" ]] ||
      campaign_violation "$what: the log file is not the fault-free run's: $(diff <(printf '%s' "$expected") <(printf '%s' "$logged") | grep '^[<>]' | head -n 4 | tr '\n' ' ')"
    [[ $R_FILES == "$B_FILES" ]] || campaign_violation "$what: left $R_FILES, not $B_FILES"
  else
    ((R_STATUS == 141)) || campaign_violation "$what: wait status $R_STATUS, not an exit by SIGPIPE"
    if ((first_stop >= 0 && index > first_stop && index <= last_start)); then
      ((${#left[@]} == 0)) || campaign_violation "$what: inside the window, left stopped: ${left[*]}"
      [[ $bin == "${B_FILES%% *}" ]] || campaign_violation "$what: inside the window, the installation did not finish: $bin"
      # Every line of the fault-free run to its last start, in order; lines that tell of the
      # broken output may come between them.
      local upto=("${base[@]:0:last_start+1}") logged_lines=() j=0 line
      mapfile -t logged_lines <<<"${logged%$'\n'}"
      for line in "${logged_lines[@]}"; do
        ((j < ${#upto[@]})) && [[ $line == "${upto[j]}" ]] && j=$((j + 1))
      done
      ((j == ${#upto[@]})) ||
        campaign_violation "$what: inside the window, the log file lacks \"${upto[j]}\" and what follows it"
    elif ((first_stop < 0 || index < first_stop)); then
      [[ " ${R_CALLS[*]}" != *" stop "* ]] ||
        campaign_violation "$what: outside a window, units were stopped after it: ${R_CALLS[*]}"
      local before
      printf -v before '%s\n' "${base[@]:0:index+1}"
      [[ $before == "$logged"* ]] ||
        campaign_violation "$what: outside a window, the log file is not the fault-free run's to that line: $(diff <(printf '%s' "$before") <(printf '%s' "$logged") | grep '^[<>]' | head -n 4 | tr '\n' ' ')"
    fi
  fi
  campaign_check_restart "$what"
}

# What lies at its own paths: before a check, each of the updater's paths in turn holds a FIFO
# with no reader; a directory (a regular file, for a folder); a link to a regular file of
# someone else's, or a link to nothing; or a file (a folder) of mode 000, with the updater run
# without the capabilities that let root read it anyway. The paths are CAMPAIGN_PATHS that the
# fault-free check names (itself, or a path under a folder); the others (the signed record's,
# without keys) are skipped: whatever lies there, the run is the fault-free one.
campaign_dimension_path() {
  local p q entry key named folder kind paths=() folders=()
  for p in "${CAMPAIGN_PATHS[@]}"; do
    # The system's folder, not the updater's.
    [[ $p != /usr/bin ]] || continue
    named=0
    for entry in "${F_LIST[@]}"; do
      key=${entry##* }
      if [[ ",$key," == *",$p,"* || ",$key" == *",$p/"* ]]; then named=1 && break; fi
    done
    ((named)) || continue
    folder=0
    for q in "${CAMPAIGN_PATHS[@]}"; do [[ $q != "$p"/* ]] || folder=1; done
    paths+=("$p") folders+=("$folder")
    # The sandbox mounts a tmpfs on a folder it keeps apart; only a folder of the file system
    # beneath can be replaced.
    if ((folder)) && mountpoint -q -- "$p"; then
      umount -- "$p"
      mkdir -p -- "$p"
      chmod 0700 -- "$p"
    fi
  done
  ((${#paths[@]})) || fail "the fault-free check names none of its own paths"
  CASE=$check/path
  note "paths: ${paths[*]}"
  campaign_path_unreadable_setup
  local i
  for ((i = 0; i < ${#paths[@]}; i++)); do
    for kind in fifo directory link dangling unreadable; do
      campaign_path_one "${paths[i]}" "$kind" "${folders[i]}"
    done
  done
  campaign_baseline "$check/fault-free again"
}

# Root reads a file of mode 000: the updater meets an unreadable one only without
# CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, dropped by setpriv from every set it passes on.
# Checked here: the sets lack them, a file and a folder of mode 000 can't be opened, one of
# the owner's can, and a fault-free check run so is the fault-free check (everything else the
# updater uses is root's, with the owner's permissions).
campaign_path_unreadable_setup() {
  command -v setpriv >/dev/null || fail "setpriv is missing (util-linux)"
  # shellcheck disable=SC2054  # the commas are inside one option's value
  CAMPAIGN_NO_DAC=(setpriv --inh-caps=-dac_override,-dac_read_search
    --bounding-set=-dac_override,-dac_read_search)
  local probe=$CAMPAIGN_DIR/probe line set value
  rm -rf "$probe"
  mkdir -m 0700 "$probe" "$probe/closed-folder"
  printf 'readable\n' >"$probe/open"
  : >"$probe/closed"
  chmod 0600 "$probe/open"
  chmod 000 "$probe/closed" "$probe/closed-folder"
  [[ $("${CAMPAIGN_NO_DAC[@]}" cat -- "$probe/open") == readable ]] ||
    fail "setpriv can't run a command that reads a file of its owner's"
  ! "${CAMPAIGN_NO_DAC[@]}" cat -- "$probe/closed" 2>/dev/null ||
    fail "without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH a file of mode 000 can still be read"
  ! "${CAMPAIGN_NO_DAC[@]}" ls -- "$probe/closed-folder" >/dev/null 2>&1 ||
    fail "without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH a folder of mode 000 can still be read"
  local -A seen=()
  while read -r set value; do
    [[ $set =~ ^Cap(Inh|Prm|Eff|Bnd|Amb):$ ]] || continue
    seen[$set]=1
    # Bits 1 and 2: CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH.
    ((!(0x$value & 0x6))) || fail "setpriv left $set $value"
  done < <("${CAMPAIGN_NO_DAC[@]}" cat /proc/self/status)
  ((${#seen[@]} == 5)) || fail "no capability sets in /proc/self/status"
  rm -rf "$probe"

  CASE="$check/path/fault-free without the capabilities"
  local CAMPAIGN_PREFIX=CAMPAIGN_NO_DAC messages
  campaign_arrange
  campaign_traced_run ""
  campaign_join messages R_OUT 1
  ((R_DASHES && R_STATUS == 143)) || fail "the check did not end (status $R_STATUS): ${R_OUT[*]: -3}"
  [[ $messages == "$B_MESSAGES" && $R_FILES == "$B_FILES" && "${R_CALLS[*]}" == "${B_CALLS[*]}" &&
    -z $R_STDERR && ${#R_VIOLATIONS[@]} == 0 ]] ||
    fail "the fault-free check differs: $(campaign_difference) ${R_STDERR:0:200} ${R_VIOLATIONS[*]}"
}

# The sha256, mode, and modification and change times of FILE.
campaign_path_state() { echo "$(sha "$1") $(stat -c '%a %y %z' -- "$1")"; }

# One run of the path dimension: KIND (fifo, directory, link, dangling, unreadable) at PATH
# (FOLDER 1: a folder of the updater's) before the check.
campaign_path_one() {  # PATH KIND FOLDER
  local path=$1 kind=$2 folder=$3 elsewhere=$CAMPAIGN_DIR/elsewhere thing before=""
  local target=$CAMPAIGN_DIR/elsewhere/file absent=$CAMPAIGN_DIR/elsewhere/absent
  local someone="not the updater's" entry pid n o result write_open path_arg mark key
  DIMENSION_RUNS=$((DIMENSION_RUNS + 1))
  # The state folder outside /run goes only when a run put something in its place.
  [[ -d ${SIGNED_RECORD%/*} ]] || mkdir -m 0700 -- "${SIGNED_RECORD%/*}"
  campaign_arrange
  local start
  campaign_files
  start=$CAMPAIGN_FILES
  rm -rf "$elsewhere"
  mkdir -p "$elsewhere"
  # Its folder, as the check would make it, to hold the thing.
  [[ -d ${path%/*} ]] || mkdir -m 0700 -- "${path%/*}"
  case $kind in
    fifo)
      thing="a FIFO with no reader"
      rm -rf -- "$path"
      mkfifo -m 0600 -- "$path"
      ;;
    directory)
      rm -rf -- "$path"
      if ((folder)); then
        thing="a regular file"
        printf 'not a folder\n' >"$path"
      else
        thing="an empty directory"
        mkdir -m 0700 -- "$path"
      fi
      ;;
    link)
      thing="a link to a file of someone else's"
      # What the check finds there, when it finds a file: then only the link is new to it.
      if [[ -f $path && ! -L $path ]]; then cp -p -- "$path" "$target"; else printf '%s\n' "$someone" >"$target"; fi
      rm -rf -- "$path"
      ln -s -- "$target" "$path"
      before=$(campaign_path_state "$target")
      ;;
    dangling)
      thing="a link to nothing"
      rm -rf -- "$path"
      ln -s -- "$absent" "$path"
      ;;
    unreadable)
      # Root's, as everything the updater owns; what a folder holds stays in it.
      if ((folder)); then
        thing="a folder of mode 000"
        mkdir -p -- "$path"
      else
        thing="a file of mode 000"
        [[ -f $path && ! -L $path ]] || { rm -rf -- "$path" && : >"$path"; }
      fi
      chmod 000 -- "$path"
      ;;
  esac
  local what="$thing at $path"
  CASE="$check/path/$kind ($path)"
  local CAMPAIGN_PREFIX=""
  [[ $kind != unreadable ]] || CAMPAIGN_PREFIX=CAMPAIGN_NO_DAC
  campaign_traced_run ""

  # Seen to land: the check met it; one it cannot read is refused to it.
  local met=0 denied=0
  for entry in "${R_LIST[@]}"; do
    read -r pid n o result write_open path_arg mark key <<<"$entry"
    [[ ",$key," == *",$path,"* || ",$key" == *",$path/"* ]] || continue
    met=1
    [[ $result != EACCES ]] || denied=1
  done
  if ((!met)); then
    campaign_violation "$what: the check never met it (status $R_STATUS: ${R_OUT[*]: -2})"
  elif [[ $kind == unreadable ]] && ((!denied)); then
    campaign_violation "$what: no call on it was refused (EACCES): the updater could read it"
  fi
  [[ -z $R_STDERR ]] || campaign_violation "$what: standard error: $R_STDERR"
  campaign_windows R_CALLS R_OUT
  campaign_judge "$what" R_VIOLATIONS 1

  # A bounded time, no wait: the check ends, or the log is refused at start as the manual
  # says ("Failed to open log file: ...", exit 1) for anything but a link to a regular file.
  local messages at_start=0
  campaign_join messages R_OUT 1
  if ((R_HUNG)); then
    campaign_violation "$what: ${R_HANG}: hung"
  elif [[ $path == "$LOG" && $kind != link ]]; then
    if ((R_STATUS == 1 && ${#R_OUT[@]} == 1)) && [[ ${R_OUT[0]} == "Failed to open log file: open $LOG: "* ]]; then
      at_start=1
    else
      campaign_violation "$what: not refused at start (wait status $R_STATUS): ${R_OUT[*]:0:2}"
    fi
  elif ((!R_DASHES || R_STATUS != 143)); then
    campaign_violation "$what: the check did not end with the process alive (ended its check: $R_DASHES, wait status $R_STATUS)"
  fi

  # Nothing written through a link to another place. The one kept, documented exception: a
  # link at the log's path to a regular file is followed; the file then holds its own line
  # and this run's lines, nothing else.
  if [[ $kind == link && $path == "$LOG" ]]; then
    cmp -s -- "$target" <(printf '%s\n' "$someone" "${R_OUT[@]}") ||
      campaign_violation "$what: the linked log is not its own line and this run's: $(head -c 300 -- "$target" | tr '\n' '|')"
  elif [[ $kind == link ]]; then
    local after
    after=$(campaign_path_state "$target")
    [[ $after == "$before" ]] || campaign_violation "$what: written through the link: $target was \"$before\", is \"$after\""
  elif [[ $kind == dangling ]]; then
    [[ ! -e $absent && ! -L $absent ]] || campaign_violation "$what: made $absent through the link"
  fi

  # Nothing else changed: each of its other files as the fault-free run left it, or as it was
  # (all of them, after a refusal at start).
  local files=("$BIN" "$TMP" "$RECORD" "$RECORD.tmp" "$SIGNED_RECORD" "$SIGNED_RECORD.tmp")
  local now=() done_=() was=() i others_same=1
  read -ra now <<<"$R_FILES"
  read -ra done_ <<<"$B_FILES"
  read -ra was <<<"$start"
  for ((i = 0; i < ${#files[@]}; i++)); do
    [[ ${files[i]} != "$path" && ${files[i]} != "$path"/* ]] || continue
    [[ ${now[i]} == "${done_[i]}" ]] || others_same=0
    if ((at_start)); then
      [[ ${now[i]} == "${was[i]}" ]] ||
        campaign_violation "$what: refused at start, but ${files[i]} changed: ${was[i]} -> ${now[i]}"
    elif [[ ${now[i]} != "${done_[i]}" && ${now[i]} != "${was[i]}" ]]; then
      campaign_violation "$what: ${files[i]} left as ${now[i]}, neither as the fault-free run left it (${done_[i]}) nor as it was (${was[i]})"
    fi
  done
  if [[ $messages == *$'\n'"Binary updated successfully at "* && ${now[0]%%:*} != "$CAMPAIGN_PUBLISHED" ]]; then
    campaign_violation "$what: \"Binary updated successfully\" with the new build not in place"
  fi
  if ((!at_start)) && [[ $path != "$LOG" && "${R_OUT[*]}" != "${R_LOG[*]}" ]]; then
    campaign_violation "$what: the log file and standard output differ: $(diff <(printf '%s\n' "${R_LOG[@]}") <(printf '%s\n' "${R_OUT[@]}") | grep '^[<>]' | head -n 4 | tr '\n' ' ' || true)"
  fi

  # A clear line: a check that did not do what the fault-free one did tells it. A temporary
  # file's path is the updater's alone: whatever is in the way there is replaced (the manual
  # says so), and the check is the fault-free one.
  local told=0 line same=0
  for line in "${R_OUT[@]#$CAMPAIGN_STAMP}"; do
    [[ $line == Error* || $line == Warning* ]] || continue
    [[ $'\n'$B_MESSAGES == *$'\n'"$line"$'\n'* ]] || { told=1 && break; }
  done
  if [[ $messages == "$B_MESSAGES" && $others_same == 1 && "${R_CALLS[*]}" == "${B_CALLS[*]}" ]]; then
    same=1
  fi
  if [[ $path == "$TMP" || $path == "$RECORD.tmp" || $path == "$SIGNED_RECORD.tmp" ]] && ((!same)); then
    campaign_violation "$what: not replaced as a temporary file in the way: $(campaign_difference)"
  elif ((!at_start && !told && !same)); then
    campaign_violation "$what: changed the check without a line beginning Error or Warning: $(campaign_difference)"
  fi

  # No unit left down that no record names, but the kept "Error replacing binary" case.
  local left=() unit record
  campaign_left_stopped left P_CALLS R_CALLS
  printf -v record '%s\n' "${R_RECORD[@]}"
  for unit in "${left[@]}"; do
    [[ $'\n'$record != *$'\n'"$unit"$'\n'* && "${R_OUT[*]}" != *" Error replacing binary: "* ]] || continue
    campaign_violation "$what: $unit left stopped, and no record names it (calls: ${R_CALLS[*]})"
  done

  # Removed, as a person would, when it is still there; then the restarted check heals.
  local still=0
  case $kind in
    fifo) [[ ! -p $path ]] || still=1 ;;
    directory)
      if ((folder)); then
        [[ ! -f $path || -L $path ]] || still=1
      else
        [[ ! -d $path || -L $path ]] || still=1
      fi
      ;;
    link | dangling) [[ ! -L $path ]] || still=1 ;;
    unreadable) [[ ! -e $path || -L $path || $(stat -c %a -- "$path") != 0 ]] || still=1 ;;
  esac
  if ((still)); then
    rm -rf -- "$path"
    # A new log begins at the restart.
    [[ $path != "$LOG" ]] || R_LOG=()
  fi
  campaign_check_restart "$what"
}
