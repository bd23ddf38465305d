#!/usr/bin/env bash
# Runs the real corvanix-updater once, with its built-in paths, inside the mount namespace that
# measure.sh made for it: a tmpfs over /root and over /run and an overlay over /usr/bin, so
# nothing it writes (its log, its lock and record under /run) reaches the machine. Reads its peak memory and the CPU it spends in the first pause.
#
#   real_binary.sh BINARY INSTALLED_BUILD SCRATCH_DIR
#
# Prints one line: vmhwm_kib vmrss_kib rss_anon_kib rss_file_kib threads cpu_ticks clk_tck cpu_ns ctx_switches window_s
set -euo pipefail

BIN=$1
INSTALLED_BUILD=$2
D=$3

fail() {
  echo "bench: real binary: $*" >&2
  [[ -f ${OUT:-} ]] && sed 's/^/  | /' "$OUT" >&2
  exit 1
}

mkdir -p "$D"
mount -t tmpfs -o size=2g tmpfs "$D"
mkdir "$D/upper" "$D/work"
mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$D/upper,workdir=$D/work" /usr/bin
mount -t tmpfs tmpfs /root
mount -t tmpfs -o mode=0755 tmpfs /run
# A different build is installed, so the first check downloads, fingerprints both and finds an
# update.
cp "$INSTALLED_BUILD" /usr/bin/corvanix
OUT=$D/stdout

PID=
stop() {
  if [[ -n $PID ]]; then
    kill "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
    PID=
  fi
}
trap stop EXIT

"$BIN" >"$OUT" 2>&1 &
PID=$!

# Waits until `pattern` has been printed `count` times; polls every 50 ms for `limit` seconds.
wait_for() {
  local pattern=$1 count=$2 limit=$3 i
  for ((i = 0; i < limit * 20; i++)); do
    (($(grep -c -- "$pattern" "$OUT") >= count)) && return 0
    kill -0 "$PID" 2>/dev/null || fail "exited early"
    sleep 0.05
  done
  fail "no \"$pattern\" (#$count) within $limit s"
}

cpu_ticks() {
  local st
  st=$(<"/proc/$PID/stat")
  # Fields 14 and 15 (utime, stime) of the whole process, counted after the name.
  local -a f
  read -r -a f <<<"${st##*) }"
  echo $((f[11] + f[12]))
}
cpu_ns() { cat /proc/"$PID"/task/*/schedstat | awk '{ n += $1 } END { printf "%.0f\n", n }'; }
ctx_switches() { cat /proc/"$PID"/task/*/status | awk '/ctxt_switches/ { n += $2 } END { printf "%.0f\n", n }'; }
status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$PID/status"; }
now() { echo "$EPOCHREALTIME"; }
sleep_until() { # epoch seconds
  local left
  left=$(awk -v t="$1" -v n="$(now)" 'BEGIN { d = t - n; printf "%.3f", (d > 0 ? d : 0) }')
  sleep "$left"
}

wait_for "Check complete" 1 300
seen=$(now)
grep -q "Update detected!" "$OUT" || fail "the first check did not find the update"
grep -q "Binary updated successfully" "$OUT" || fail "the first check did not install the update"
grep -qE "Error|Warning" "$OUT" && fail "the first check logged an error"

# Inside the pause: from just after "Check complete" to just before the next "Initiating",
# which is due 60 s after it.
sleep_until "$(awk -v t="$seen" 'BEGIN { printf "%.6f", t + 0.2 }')"
t_a=$(now) ticks_a=$(cpu_ticks) ns_a=$(cpu_ns) ctx_a=$(ctx_switches)
sleep_until "$(awk -v t="$seen" 'BEGIN { printf "%.6f", t + 59.0 }')"
t_b=$(now) ticks_b=$(cpu_ticks) ns_b=$(cpu_ns) ctx_b=$(ctx_switches)
hwm=$(status_kib VmHWM) rss=$(status_kib VmRSS) threads=$(status_kib Threads)
anon=$(status_kib RssAnon) file=$(status_kib RssFile)
(($(grep -c "Initiating" "$OUT") == 1)) || fail "the next check began before the pause was measured"
# The loop must go on after the pause, or the window did not measure a pause at all.
wait_for "Initiating" 2 10
stop

window=$(awk -v a="$t_a" -v b="$t_b" 'BEGIN { printf "%.2f", b - a }')
echo -e "$hwm\t$rss\t$anon\t$file\t$threads\t$((ticks_b - ticks_a))\t$(getconf CLK_TCK)\t$((ns_b - ns_a))\t$((ctx_b - ctx_a))\t$window"
