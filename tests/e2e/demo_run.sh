#!/usr/bin/env bash
# Runs the README's run command as a person with two terminals does: `bash tools/demo.sh`,
# unchanged, in the background with its output captured, then from the "second terminal":
#   1. the first build is installed and the stand-in unit runs it;
#   2. publish 2.0.0: the next check installs it and the unit runs 2.0.0;
#   3. publish --unsigned, --tampered, then --replay (1.0.0 again, signed before 2.0.0): each
#      refused with its signature error, nothing stopped, 2.0.0 still installed;
#   4. Ctrl+C (SIGINT to the demo's process group): it ends within seconds and leaves no
#      process, mount or state folder behind.
# The checks are a minute apart, so this takes minutes; the first run also installs and builds.
#
# Usage: demo_run.sh REPO [--quick]     --quick: steps 1 and 4 only
set -euo pipefail

repo=$(cd "$1" && pwd)
quick=0
[[ ${2:-} == --quick ]] && quick=1
state=/var/lib/corvanix-demo
out=$(mktemp -d "${TMPDIR:-/tmp}/corvanix-demo-run.XXXXXX")
log=$out/demo.log
demo=""
demo_start=""

say() { printf '== %s\n' "$*"; }
fail() {
  echo "demo_run: FAILED: $*" >&2
  exit 1
}

# Field N (1-based, as in proc(5)) of /proc/PID/stat; the name in field 2 may hold spaces.
stat_field() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  local -a rest
  read -r -a rest <<<"${stat##*) }"
  echo "${rest[$(($2 - 3))]}"
}
# PID still runs as the process that started at START (not a zombie, not a reused number).
alive() {
  local pid=$1 start=$2
  [[ "$(stat_field "$pid" 22)" == "$start" && "$(stat_field "$pid" 3)" != Z ]]
}
demo_alive() { alive "$demo" "$demo_start"; }

finish() {
  local rc=$?
  if [[ -n $demo ]] && demo_alive; then
    # Left running by a failure: Ctrl+C first, then for good.
    kill -INT -- "-$demo" 2>/dev/null || true
    for _ in $(seq 20); do demo_alive || break; sleep 0.5; done
    demo_alive && kill -KILL -- "-$demo" 2>/dev/null
    wait "$demo" 2>/dev/null || true
    rm -rf "$state"
  fi
  if [[ -f $log ]]; then
    echo "---- the demo's output"
    cat "$log"
    echo "---- end of the demo's output"
  fi
  rm -rf "$out"
  exit "$rc"
}
trap finish EXIT

((EUID == 0)) || fail "run as root, as the README says"
if [[ -s $state/demo.pid ]] && kill -0 "$(cat "$state/demo.pid")" 2>/dev/null; then
  fail "a demo is already running (pid $(cat "$state/demo.pid")); stop it first"
fi

# Lines of the demo's output after line FROM match PATTERN (an extended regex).
seen_after() { tail -n "+$(($1 + 1))" "$log" | grep -Eq -- "$2"; }
lines() { wc -l <"$log"; }
await() {  # FROM PATTERN SECONDS WHAT
  local deadline=$((SECONDS + $3))
  until seen_after "$1" "$2"; do
    demo_alive || fail "the demo ended before $4"
    ((SECONDS < deadline)) || fail "no $4 within $3 s"
    sleep 1
  done
}
updater_pid() {  # the demo's updater, found by the path it was started as among the demo's processes
  local p argv0
  for p in /proc/[0-9]*; do
    [[ "$(stat_field "${p#/proc/}" 5 2>/dev/null)" == "$demo" ]] || continue
    # Not /proc/PID/exe: where the tree lies under /root, the sandbox binds it back, and the
    # link names the binary relative to a mount this namespace does not have.
    argv0=$(tr '\0' '\n' <"$p/cmdline" 2>/dev/null | head -n 1) || continue
    [[ "$argv0" == "$repo/build-demo/corvanix-updater" ]] || continue
    echo "${p#/proc/}"
    return 0
  done
  return 1
}
installed() {  # what /usr/bin/corvanix prints in the demo's sandbox
  local pid
  pid=$(updater_pid) || fail "the demo's updater is not running"
  # The updater's own view of /usr/bin: the sandbox's overlay, not the host's.
  sh "/proc/$pid/root/usr/bin/corvanix" 2>&1 || true
}
stops() { grep -c '^stop ' "$state/systemctl/calls" || true; }
publish() {  # ARG...: the second terminal
  say "bash tools/demo.sh publish $*"
  (cd "$repo" && bash tools/demo.sh publish "$@") || fail "publish $* failed"
}

# A terminal's job: a process group of its own, SIGINT at its default.
set -m
say "bash tools/demo.sh (output: $log)"
# Into a file opened as `> demo.log` opens it, without O_APPEND: every line the demo shows,
# its stand-in systemctl's included, must reach a file as it reaches a terminal.
(cd "$repo" && exec env --default-signal=INT bash tools/demo.sh) >"$log" 2>&1 </dev/null &
demo=$!
set +m
demo_start=$(stat_field "$demo" 22)
[[ "$(stat_field "$demo" 5)" == "$demo" ]] || fail "the demo does not lead a process group of its own"
began=$SECONDS

say "1. the first build is installed and the unit runs it"
# Installs packages and builds first: give it time.
await 0 '[0-9] Binary updated successfully at /usr/bin/corvanix$' 2400 "first installation"
await 0 '^\[corvanix-demo\.service\] runs: corvanix 1\.0\.0 \(demo build\)$' 60 "start of the unit on 1.0.0"
# The stand-in writes its call before it runs the unit's command.
for call in stop start; do
  seen_after 0 "^\[systemctl\] $call corvanix-demo\.service\$" || fail "no [systemctl] $call line"
done
[[ "$(installed)" == "corvanix 1.0.0 (demo build)" ]] || fail "installed: $(installed)"
say "   installed after $((SECONDS - began)) s"

if ((quick == 0)); then
  say "2. a published 2.0.0 is installed at the next check"
  from=$(lines)
  publish 2.0.0
  await "$from" '[0-9] Binary updated successfully at /usr/bin/corvanix$' 150 "installation of 2.0.0"
  await "$from" '^\[corvanix-demo\.service\] runs: corvanix 2\.0\.0 \(demo build\)$' 60 "start of the unit on 2.0.0"
  [[ "$(installed)" == "corvanix 2.0.0 (demo build)" ]] || fail "installed: $(installed)"
  seen_after "$from" 'Stopping service: corvanix-demo\.service$' || fail "the unit was not stopped for 2.0.0"

  say "3. an unsigned, a tampered and a replayed older build are refused"
  for how in "unsigned|downloading" "tampered|verifying" "replay|verifying"; do
    verb=${how#*|} how=${how%|*}
    from=$(lines) stopped=$(stops)
    if [[ $how == replay ]]; then publish --replay; else publish "--$how" 3.0.0; fi
    await "$from" "[0-9] Error $verb signature: " 150 "refusal of the $how build"
    # The refusing check ends; only then is "nothing stopped" a fact.
    at=$(grep -En "[0-9] Error $verb signature: " "$log" | tail -n 1 | cut -d: -f1)
    await "$at" 'Check complete\.' 60 "end of the check that refused the $how build"
    if seen_after "$from" 'Stopping service|Binary updated|Starting service'; then
      fail "the $how build was not left alone"
    fi
    [[ "$(stops)" == "$stopped" ]] || fail "systemctl stop ran for the $how build"
    [[ "$(installed)" == "corvanix 2.0.0 (demo build)" ]] ||
      fail "after the $how build, installed: $(installed)"
    say "   $how: $(grep -Eo "Error $verb signature: .*" "$log" | tail -n 1)"
  done
fi

say "4. Ctrl+C"
# Everything the demo runs, with its start time, to know afterwards it is gone and not reused.
procs=()
nginx=0
for p in /proc/[0-9]*; do
  pid=${p#/proc/}
  [[ "$(stat_field "$pid" 5 2>/dev/null)" == "$demo" ]] || continue
  procs+=("$pid:$(stat_field "$pid" 22)")
  [[ "$(cat "$p/comm" 2>/dev/null)" == nginx ]] && nginx=$((nginx + 1))
done
((nginx > 0)) || fail "the demo runs no nginx to see go"
pid=$(updater_pid) || fail "the demo's updater is not running"
sandbox_ns=$(readlink "/proc/$pid/ns/mnt")
[[ "$sandbox_ns" != "$(readlink /proc/self/ns/mnt)" ]] || fail "the updater runs in the host's mount namespace"

kill -INT -- "-$demo"
sent=$SECONDS
while demo_alive && ((SECONDS - sent < 10)); do sleep 0.2; done
demo_alive && fail "the demo still runs 10 s after Ctrl+C"
rc=0
wait "$demo" || rc=$?
say "   the demo ended $((SECONDS - sent)) s after Ctrl+C (status $rc)"
demo=""
grep -q 'stopped; nginx, the sandbox.s mounts and .* are gone' "$log" || fail "the demo did not clean up"
for entry in "${procs[@]}"; do
  alive "${entry%:*}" "${entry#*:}" && fail "pid ${entry%:*} ($(cat "/proc/${entry%:*}/comm")) outlived the demo"
done
for p in /proc/[0-9]*/ns/mnt; do
  [[ "$(readlink "$p" 2>/dev/null)" != "$sandbox_ns" ]] || fail "${p%/ns/mnt} still holds the sandbox's mounts"
done
if grep -E "corvanix-demo|sandbox-(run|root|usr-bin)" /proc/self/mountinfo; then
  fail "the demo left a mount behind"
fi
[[ ! -e $state ]] || fail "the demo left $state behind"
say "   no process (of ${#procs[@]}, $nginx nginx), mount or state folder left"
say "passed in $((SECONDS - began)) s"
