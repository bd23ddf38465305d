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
# closes it whatever close returns. Each run is one check, ended in its pause, so a descriptor
# kept that way outlives nothing that could notice.
# shellcheck shell=bash disable=SC2034,SC2153,SC2154  # its globals are set and read there

# Everything the updater keeps: strace shows a call when a path argument, or the file a
# descriptor argument refers to, is one of these.
CAMPAIGN_PATHS=(/usr/bin "$BIN" "$TMP" /run/corvanix-updater /run/corvanix-updater/lock "$RECORD"
  "$RECORD.tmp" /var/lib/corvanix-updater "$SIGNED_RECORD" "$SIGNED_RECORD.tmp" "$LOG")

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
# output, or 20 s without a line. Sets RUN_STATUS (the wait status), RUN_DASHES (1: the check
# ended) and RUN_HUNG (1: it went quiet).
campaign_exec() {  # TRACED COMMAND...
  local traced=$1
  shift
  local line rfd pid
  "$@" >"$CAMPAIGN_FIFO" 2>>"$CAMPAIGN_DIR/stderr" &
  pid=$!
  exec {rfd}<"$CAMPAIGN_FIFO"
  CAMPAIGN_OUT=()
  RUN_DASHES=0 RUN_HUNG=0
  while :; do
    if ! IFS= read -r -t 20 -u "$rfd" line; then
      # Above 128: the time ran out; else the end of the output.
      (($? > 128)) && RUN_HUNG=1
      break
    fi
    CAMPAIGN_OUT+=("$line")
    [[ $line == *" $DASHES" ]] && { RUN_DASHES=1; break; }
  done
  local target=$pid kids=""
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
    kill -TERM "$target" 2>/dev/null || true
  fi
  RUN_STATUS=0
  wait "$pid" || RUN_STATUS=$?
  while IFS= read -r -t 2 -u "$rfd" line; do CAMPAIGN_OUT+=("$line"); done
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
campaign_arrange() {
  rm -rf /run/corvanix-updater "$TMP" "$LOG" "$RECORD.tmp" "$SIGNED_RECORD" "$SIGNED_RECORD.tmp"
  cp -p "$CAMPAIGN_DIR/installed" "$BIN"
  [[ ! -e $CAMPAIGN_DIR/installed.record ]] || cp -p "$CAMPAIGN_DIR/installed.record" "$SIGNED_RECORD"
  : >"$SC/calls"
  : >"$SC/trace"
  : >"$CAMPAIGN_DIR/stderr"
}

# One run of the updater under strace with INJECT (none when empty). Sets R_OUT (its standard
# output), R_LOG (the log file), R_CALLS and R_TRACE (the stand-in's), R_RECORD (the record of
# stopped units), R_FILES (campaign_files), R_LIST (campaign_calls of its trace), R_STATUS,
# R_DASHES and R_HUNG.
campaign_traced_run() {  # INJECT
  local args=(-f -b execve -qq -y -o "$CAMPAIGN_DIR/strace") p
  for p in "${CAMPAIGN_PATHS[@]}"; do args+=(-P "$p"); done
  [[ -z $1 ]] || args+=(-e "inject=$1")
  campaign_exec 1 env PATH="$CAMPAIGN_DIR/bin:$PATH" CAMPAIGN_SYSTEMCTL_DIR="$SC" \
    strace "${args[@]}" -- "$UPDATER"
  R_OUT=("${CAMPAIGN_OUT[@]}") R_STATUS=$RUN_STATUS R_DASHES=$RUN_DASHES R_HUNG=$RUN_HUNG
  R_LOG=() R_RECORD=()
  [[ ! -e $LOG ]] || mapfile -t R_LOG <"$LOG"
  [[ ! -f $RECORD ]] || mapfile -t R_RECORD <"$RECORD"
  mapfile -t R_CALLS <"$SC/calls"
  mapfile -t R_TRACE <"$SC/trace"
  campaign_files
  R_FILES=$CAMPAIGN_FILES
  mapfile -t R_LIST < <(campaign_calls <"$CAMPAIGN_DIR/strace")
  R_STDERR=""
  [[ ! -s $CAMPAIGN_DIR/stderr ]] || R_STDERR=$(head -c 500 "$CAMPAIGN_DIR/stderr")
}

# The restarted updater's check, without strace, appending to the same log. Sets S_OUT,
# S_LOG (its lines of the log file), S_CALLS, S_FILES, S_STATUS, S_DASHES, S_HUNG, S_STDERR.
campaign_restart() {
  : >"$SC/calls"
  : >"$CAMPAIGN_DIR/stderr"
  campaign_exec 0 env PATH="$CAMPAIGN_DIR/bin:$PATH" CAMPAIGN_SYSTEMCTL_DIR="$SC" "$UPDATER"
  S_OUT=("${CAMPAIGN_OUT[@]}") S_STATUS=$RUN_STATUS S_DASHES=$RUN_DASHES S_HUNG=$RUN_HUNG
  S_LOG=()
  [[ ! -e $LOG ]] || mapfile -t -s "${#R_LOG[@]}" S_LOG <"$LOG"
  mapfile -t S_CALLS <"$SC/calls"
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

# The campaign for one CHECK (keyless_installing, keyless_current, keyed_installing,
# keyed_current_recorded, keyed_current_unrecorded). STANDIN: the quick systemctl stand-in.
# SIGNED and KEY: the updater built with KEY.pub, and the key pair.
scenario_fault_campaign() {
  local check=${1:?usage: fault_campaign CHECK STANDIN SIGNED KEY} standin=${2:?} signed=${3:?} key=${4:?}
  command -v strace >/dev/null || fail "strace is missing (tools/install-deps.sh installs it)"
  local t0=$SECONDS
  CAMPAIGN_DIR=$SANDBOX_DIR/campaign
  mkdir -p "$CAMPAIGN_DIR/bin"
  cp "$standin" "$CAMPAIGN_DIR/bin/systemctl"
  CAMPAIGN_FIFO=$CAMPAIGN_DIR/stdout.fifo
  mkfifo "$CAMPAIGN_FIFO" "$CAMPAIGN_DIR/sleep.fifo"
  # Never written: reading it with a time limit is a sleep without a process.
  exec {CAMPAIGN_SLEEP_FD}<>"$CAMPAIGN_DIR/sleep.fifo"
  campaign_setup "$check" "$signed" "$key"

  # The fault-free run: what every faulted run is held to, and the calls to fault.
  CASE="$check/fault-free"
  campaign_arrange
  campaign_traced_run ""
  ((R_DASHES && R_STATUS == 143)) ||
    fail "the fault-free run did not end its check (status $R_STATUS): ${R_OUT[*]: -3}"
  B_OUT=("${R_OUT[@]}") B_TRACE=("${R_TRACE[@]}") B_LIST=("${R_LIST[@]}") B_FILES=$R_FILES
  [[ "${R_OUT[*]}" == "${R_LOG[*]}" ]] || fail "the fault-free run's log file differs from its output"
  campaign_join B_MESSAGES B_OUT 1
  campaign_restart
  ((S_DASHES && S_STATUS == 143)) || fail "the restarted fault-free run did not end its check"
  B_SETTLED=$S_FILES
  [[ ${S_FILES%% *} == "$(sha "$CAMPAIGN_DIR/published"):755" ]] ||
    fail "the fault-free runs did not leave the published build installed: $S_FILES"
  note "fault-free run: $(printf '%s|' "${B_OUT[@]:3:${#B_OUT[@]}-5}" | cut -c1-600)"
  ((${#B_LIST[@]})) || fail "the fault-free run made no call on the updater's files: $(head -c 2000 "$CAMPAIGN_DIR/strace")"

  # Every occurrence, in order: failed with each error in turn, then killed at.
  CAMPAIGN_VIOLATIONS=()
  local runs=0 killed_runs=0 failed_runs=0 entry others=0 main_pid=${B_LIST[0]%% *}
  local -A per_name=() defaulted=() seen=()
  for entry in "${B_LIST[@]}"; do
    local pid name ordinal result write_open path_arg mark callkey
    read -r pid name ordinal result write_open path_arg mark callkey <<<"$entry"
    [[ $pid == "$main_pid" ]] || others=$((others + 1))
    # strace counts per process and thread: one run for each name's Nth call hits them all.
    [[ -z ${seen[$name $ordinal]:-} ]] || continue
    seen[$name $ordinal]=1
    per_name[$name]=$((${per_name[$name]:-0} + 1))
    [[ $name =~ $CAMPAIGN_KNOWN ]] || defaulted[$name]=1
    local what="$name #$ordinal ($callkey)" errno
    for errno in $(campaign_errnos "$name" "$write_open" "$path_arg") SIGKILL; do
      CASE="$check/$what/$errno"
      runs=$((runs + 1))
      if [[ $errno == SIGKILL ]]; then
        killed_runs=$((killed_runs + 1))
        campaign_one "$name" "$ordinal" "$callkey" signal=SIGKILL "$what, killed there"
      else
        failed_runs=$((failed_runs + 1))
        campaign_one "$name" "$ordinal" "$callkey" "error=$errno" "$what, failed with $errno"
      fi
    done
  done
  CASE=$check

  local counts="" n
  for n in $(printf '%s\n' "${!per_name[@]}" | sort); do
    counts+=" $n ${per_name[$n]}${defaulted[$n]:+ (not in the table: EIO)},"
  done
  note "calls enumerated on the updater's files:${counts%,}; ${#B_LIST[@]} in all, $others of them by other threads"
  note "runs: $runs ($failed_runs failed a call, $killed_runs killed at one), each followed by a restarted check; violations: ${#CAMPAIGN_VIOLATIONS[@]}; time: $((SECONDS - t0)) s"
  if ((${#CAMPAIGN_VIOLATIONS[@]})); then
    printf '%s\n' "${CAMPAIGN_VIOLATIONS[@]}" >&2
    fail "${#CAMPAIGN_VIOLATIONS[@]} violations"
  fi
}

# Makes the builds and states of CHECK: CAMPAIGN_DIR/installed (and installed.record, the
# signed record kept for it, when the check starts with one) and published (and its
# signature, when keyed), and sets UPDATER.
campaign_setup() {  # CHECK SIGNED KEY
  local check=$1 signed=$2 key=$3 dir=$CAMPAIGN_DIR
  # Small, but over a few of the download's writes and of the comparison's reads. The new
  # build is as long as the old one and begins as it does, so a keyed installation compares
  # the download with the installed file until they differ, then reads back what agreed.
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
# INJECT (error=ERRNO or signal=SIGKILL); then the restarted updater's check; then the
# invariants. WHAT names the run in violations.
campaign_one() {  # NAME ORDINAL KEY INJECT WHAT
  local name=$1 ordinal=$2 callkey=$3 inject=$4 what=$5 landed="" attempt entry
  local pid n o result write_open path_arg mark key
  # A call that the fault-free run made may be missing from a run whose build the network
  # delivers in other pieces: tried once more before it counts against the campaign.
  for attempt in 1 2; do
    campaign_arrange
    campaign_traced_run "$name:$inject:when=$ordinal"
    for entry in "${R_LIST[@]}"; do
      read -r pid n o result write_open path_arg mark key <<<"$entry"
      if [[ $n == "$name" && $o == "$ordinal" && $mark != - ]]; then landed=$key; break; fi
    done
    [[ -z $landed ]] || break
  done
  local killed=0 errno=""
  if [[ $inject == signal=SIGKILL ]]; then killed=1; else errno=${inject#error=}; fi
  if [[ -z $landed ]]; then
    local made=()
    for entry in "${R_LIST[@]}"; do read -r pid n o _ <<<"$entry" && made+=("$n#$o"); done
    campaign_violation "$what: the fault landed on no call, twice; the run's calls: ${made[*]}"
    return
  fi
  [[ $landed == "$callkey" ]] || campaign_violation "$what: landed on $name #$ordinal of $landed instead"
  [[ -z $R_STDERR ]] || campaign_violation "$what: standard error: $R_STDERR"

  local log_fault=0
  [[ $name =~ ^(write|pwrite64|writev|pwritev|pwritev2)$ && $callkey == "$LOG" ]] && log_fault=1
  local messages
  campaign_join messages R_OUT 1

  # How it ended: killed where it was meant to be; or its check ended and it went on into its
  # pause, where the SIGTERM sent then ended it. The one documented way out: a log file that
  # cannot be opened at start.
  local at_start=0
  if ((killed)); then
    ((R_STATUS == 137)) || campaign_violation "$what: wait status $R_STATUS, not death by SIGKILL"
  elif ((R_HUNG)); then
    campaign_violation "$what: no output for 20 s: hung"
  elif [[ $name =~ ^open && $callkey == "$LOG" && $R_STATUS == 1 && ${#R_OUT[@]} == 1 &&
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

  if ((killed)); then
    # A unit the killed run left stopped is named by the record, so that the restart starts
    # it whatever it then finds published.
    local left=() unit record
    campaign_left_stopped left R_CALLS
    printf -v record '%s\n' "${R_RECORD[@]}"
    for unit in "${left[@]}"; do
      [[ $'\n'$record == *$'\n'"$unit"$'\n'* ]] ||
        campaign_violation "$what: $unit left stopped, and no record names it (calls: ${R_CALLS[*]})"
    done
  elif ((!at_start)); then
    # A fault either changes nothing anyone could see, or is told by an Error or Warning line.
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
    if [[ $errno == EINTR ]]; then
      local before=0 after=0
      for entry in "${B_LIST[@]}"; do read -r _ n _ <<<"$entry" && [[ $n == "$name" ]] && before=$((before + 1)); done
      for entry in "${R_LIST[@]}"; do read -r _ n _ <<<"$entry" && [[ $n == "$name" ]] && after=$((after + 1)); done
      ((same)) || campaign_violation "$what: the interrupted call changed the check: $(campaign_difference)"
      ((after > before)) || campaign_violation "$what: the interrupted call was not made again"
    elif ((same)); then
      # A failed flush leaves no mark on anything seen afterwards: only telling it is sound.
      [[ ! $name =~ ^(fsync|fdatasync|sync_file_range)$ ]] ||
        campaign_violation "$what: the flush failed and nothing told it; the check went on as if its data were on disk"
    elif ((!told)); then
      campaign_violation "$what: changed the check without a line beginning Error or Warning: $(campaign_difference)"
    fi
  fi

  campaign_check_restart "$what"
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
  local what="$1, restarted"
  campaign_restart
  if ((S_HUNG)); then
    campaign_violation "$what: no output for 20 s: hung"
  elif ((!S_DASHES || S_STATUS != 143)); then
    campaign_violation "$what: the check did not end with the process alive (wait status $S_STATUS)"
  fi
  [[ -z $S_STDERR ]] || campaign_violation "$what: standard error: $S_STDERR"
  [[ "${S_OUT[*]}" == "${S_LOG[*]}" ]] ||
    campaign_violation "$what: the log file and standard output differ"
  local line
  for line in "${S_OUT[@]#$CAMPAIGN_STAMP}"; do
    [[ $line == Error* || $line == Warning* ]] && campaign_violation "$what: $line"
  done
  local left=()
  campaign_left_stopped left R_CALLS S_CALLS
  ((${#left[@]} == 0)) || campaign_violation "$what: still stopped at the end of its check: ${left[*]}"
  [[ $S_FILES == "$B_SETTLED" ]] ||
    campaign_violation "$what: left $S_FILES, expected $B_SETTLED (installed:mode download:mode record record.tmp signed signed.tmp)"
}
