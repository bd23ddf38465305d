#!/usr/bin/env bash
# The measuring half of bench/run.sh. It runs inside a private mount and network namespace
# that run.sh made, so nginx can take 127.0.0.1:443 and the trust store and host names can be
# replaced without touching the machine.
#
#   measure.sh WORKDIR BUILDDIR
#
# Writes WORKDIR/results/{times,real,tool,speed,env}.tsv for report.sh.
set -euo pipefail

W=$1
BUILD=$2
HERE=$(cd "$(dirname "$0")" && pwd)
REPS=${BENCH_REPS:-7}
read -r -a SIZES_MIB <<<"${BENCH_SIZES_MIB:-1 64 512}"
R=$W/results
RUN=$W/run
mkdir -p "$R" "$RUN" "$W/art" "$W/www/a" "$W/nginx/tmp"

fail() {
  echo "bench: $*" >&2
  exit 1
}
say() { echo "bench: $*" >&2; }

NGINX_PID=
stop_nginx() {
  if [[ -n $NGINX_PID ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
}
trap stop_nginx EXIT

# The host the updater was built for, as the real binary will ask for it.
DIST=$(sed -n 's/^UPDATER_DIST_HOST:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
[[ -n $DIST ]] || fail "no UPDATER_DIST_HOST in $BUILD/CMakeCache.txt"
HOST=${DIST%%:*}
PORT=443
[[ $DIST == *:* ]] && PORT=${DIST##*:}
ARCH=$(dpkg --print-architecture)
URL_BASE="https://$DIST"

ip link set lo up

# --- Test CA and server certificate, made with the openssl command -------------------------
say "making a test CA and a certificate for $HOST"
(
  cd "$W"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout ca.key -out ca.pem -subj "/CN=corvanix bench CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout server.key -out server.csr -subj "/CN=$HOST" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$HOST" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
) || fail "openssl could not make the test certificates"

# The whole system bundle plus the test CA, so that every client loads a store of the size it
# loads in production.
SYSTEM_BUNDLE=/etc/ssl/certs/ca-certificates.crt
[[ -s $SYSTEM_BUNDLE ]] || fail "$SYSTEM_BUNDLE is missing (package ca-certificates)"
cat "$SYSTEM_BUNDLE" "$W/ca.pem" >"$W/bundle.crt"
mount --bind "$W/bundle.crt" "$SYSTEM_BUNDLE"
printf '127.0.0.1 localhost %s\n::1 localhost\n' "$HOST" >"$W/hosts"
mount --bind "$W/hosts" /etc/hosts

# --- Artifacts -------------------------------------------------------------------------------
# Per size: the served build, an identical installed copy, and a different installed build.
declare -A EXPECT EXPECT_OTHER
for s in "${SIZES_MIB[@]}"; do
  say "making ${s} MiB artifacts"
  head -c "${s}M" /dev/urandom >"$W/art/$s.served"
  cp "$W/art/$s.served" "$W/art/$s.same"
  head -c "${s}M" /dev/urandom >"$W/art/$s.other"
  [[ $(stat -c %s "$W/art/$s.served") == $((s * 1048576)) ]] || fail "short artifact for $s MiB"
  ln -s "$W/art/$s.served" "$W/www/a/$s"
  EXPECT[$s]=$(openssl dgst -sha256 -r "$W/art/$s.served" | cut -d' ' -f1)
  EXPECT_OTHER[$s]=$(openssl dgst -sha256 -r "$W/art/$s.other" | cut -d' ' -f1)
done
mkdir -p "$W/www/files/corvanix"
# A publisher's key, made by minisign, and each served build's signature beside it.
minisign -G -W -p "$W/bench.pub" -s "$W/bench.key" >/dev/null || fail "minisign -G failed"
TRUSTED_KEY=$(sed -n 2p "$W/bench.pub")
# Signed as served, under the name the URL ends in, with minisign's default comment.
mkdir -p "$W/sign"
for s in "${SIZES_MIB[@]}"; do
  ln -f "$W/art/$s.served" "$W/sign/$s"
  minisign -S -s "$W/bench.key" -m "$W/sign/$s" -x "$W/art/$s.served.minisig" >/dev/null ||
    fail "minisign -S failed for $s MiB"
  ln -s "$W/art/$s.served.minisig" "$W/www/a/$s.minisig"
done
# Flush the artifacts now, so that their write-back does not land in a timed run.
sync

# --- nginx -----------------------------------------------------------------------------------
cat >"$W/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
pid $W/nginx/nginx.pid;
error_log $W/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 120s;
  default_type application/octet-stream;
  client_body_temp_path $W/nginx/tmp/body;
  proxy_temp_path $W/nginx/tmp/proxy;
  fastcgi_temp_path $W/nginx/tmp/fastcgi;
  uwsgi_temp_path $W/nginx/tmp/uwsgi;
  scgi_temp_path $W/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$PORT ssl;
    server_name $HOST;
    ssl_certificate $W/server.pem;
    ssl_certificate_key $W/server.key;
    root $W/www;
  }
}
EOF
nginx -t -q -c "$W/nginx/nginx.conf" -p "$W/nginx/" -e "$W/nginx/error.log" ||
  fail "nginx rejected its configuration"
nginx -c "$W/nginx/nginx.conf" -p "$W/nginx/" -e "$W/nginx/error.log" -g 'daemon off;' &
NGINX_PID=$!
for ((i = 0; i < 100; i++)); do
  curl -sS -o /dev/null "$URL_BASE/a/${SIZES_MIB[0]}" 2>/dev/null && break
  kill -0 "$NGINX_PID" 2>/dev/null || fail "nginx exited: $(cat "$W/nginx/error.log")"
  sleep 0.1
done
((i < 100)) || fail "nginx did not answer on $URL_BASE within 10 s"
say "nginx $(nginx -v 2>&1 | sed 's/.*\///') serves $URL_BASE from 127.0.0.1:$PORT"

# A stand-in for the service manager: lists no units.
mkdir -p "$W/stub"
printf '#!/bin/sh\nexit 0\n' >"$W/stub/systemctl"
chmod 755 "$W/stub/systemctl"
export PATH="$W/stub:$PATH"

CHECK_BENCH=$BUILD/bench/check_bench
[[ -x $CHECK_BENCH ]] || fail "$CHECK_BENCH was not built"
BEFORE_BENCH=
if [[ -n ${BENCH_BEFORE_BUILD:-} ]]; then
  BEFORE_BENCH=$BENCH_BEFORE_BUILD/bench/check_bench
  [[ -x $BEFORE_BENCH ]] || fail "BENCH_BEFORE_BUILD has no bench/check_bench: $BEFORE_BENCH"
fi

{
  echo -e "key\tvalue"
  echo -e "cpu\t$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  echo -e "cpu_id\t$(awk -F': ' '/^cpu family/ { f = $2 } /^model[[:space:]]*:/ { m = $2 } /^stepping/ { s = $2 } /^flags/ { exit } END { printf "family %s, model %s, stepping %s", f, m, s }' /proc/cpuinfo)"
  echo -e "cores\t$(nproc)"
  echo -e "sha_ni\t$(grep -qw sha_ni /proc/cpuinfo && echo yes || echo no)"
  echo -e "kernel\t$(uname -r)"
  echo -e "curl\t$(curl --version | head -1 | cut -d' ' -f1-5)"
  echo -e "openssl\t$(openssl version)"
  echo -e "nginx\t$(nginx -v 2>&1 | sed 's/.*: //')"
  echo -e "coreutils\t$(sha256sum --version | head -1)"
  echo -e "date\t$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo -e "load_start\t$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$R/env.tsv"

# --- Contenders ------------------------------------------------------------------------------
# Each leaves its output in $RUN/out; the checks after each run make sure it did the whole job.
updater_unchanged() {
  "$CHECK_BENCH" "$URL_BASE/a/$1" "$W/art/$1.same" "$RUN/updater.tmp" "$RUN/updater.log" unchanged
}
updater_changed() {
  "$CHECK_BENCH" "$URL_BASE/a/$1" "$RUN/installed" "$RUN/updater.tmp" "$RUN/updater.log" changed
}
# The same two checks by another build's check_bench (BENCH_BEFORE_BUILD, the build folder of an
# earlier version, with CORVANIX_BENCH on), so that a change is measured against it in one run.
before_changed() {
  "$BEFORE_BENCH" "$URL_BASE/a/$1" "$RUN/installed" "$RUN/updater.tmp" "$RUN/updater.log" changed
}
before_unchanged() {
  "$BEFORE_BENCH" "$URL_BASE/a/$1" "$W/art/$1.same" "$RUN/updater.tmp" "$RUN/updater.log" unchanged
}
# The earlier build's checks once more in the same round: the ratio of the two is what chance
# alone makes of a within-round ratio (BENCH_CONTENDERS only).
before_changed_again() { before_changed "$@"; }
before_signed_again() { before_signed "$@"; }
before_signed() {
  CHECK_BENCH_TRUSTED_KEYS=$TRUSTED_KEY \
    "$BEFORE_BENCH" "$URL_BASE/a/$1" "$RUN/installed" "$RUN/updater.tmp" "$RUN/updater.log" signed
}
# The changed check of an updater built with a trusted key: it also fetches the signature and
# verifies the download against it before installing.
updater_signed() {
  CHECK_BENCH_TRUSTED_KEYS=$TRUSTED_KEY \
    "$CHECK_BENCH" "$URL_BASE/a/$1" "$RUN/installed" "$RUN/updater.tmp" "$RUN/updater.log" signed
}
# The unchanged check of an updater built with a trusted key; its record of the installed build,
# made at the untimed first pass, counts from then on.
updater_unchanged_signed() {
  CHECK_BENCH_TRUSTED_KEYS=$TRUSTED_KEY "$CHECK_BENCH" "$URL_BASE/a/$1" "$W/art/$1.same" \
    "$RUN/updater.tmp" "$RUN/updater.log" unchanged-signed
}
baseline() {
  curl -sS -o "$RUN/base.tmp" "$URL_BASE/a/$1" && sha256sum "$RUN/base.tmp" "$W/art/$1.same"
}
ceiling() {
  curl -sS -o "$RUN/ceil.tmp" "$URL_BASE/a/$1" && openssl dgst -sha256 -r "$RUN/ceil.tmp" "$W/art/$1.same"
}
# What a script that downloads and hashes once pays: the CPU an unchanged check is held to, as
# it adds only reading the installed file.
fetch_hash_once() {
  curl -sS -o "$RUN/once.tmp" "$URL_BASE/a/$1" && openssl dgst -sha256 -r "$RUN/once.tmp"
}
# The same two, followed by the installation the changed case does: the download made durable,
# renamed over the installed file, the folder made durable.
baseline_install() {
  curl -sS -o "$RUN/base.tmp" "$URL_BASE/a/$1" && sha256sum "$RUN/base.tmp" "$RUN/installed" &&
    sync "$RUN/base.tmp" && mv "$RUN/base.tmp" "$RUN/installed" && sync "$RUN"
}
ceiling_install() {
  curl -sS -o "$RUN/ceil.tmp" "$URL_BASE/a/$1" &&
    openssl dgst -sha256 -r "$RUN/ceil.tmp" "$RUN/installed" &&
    sync "$RUN/ceil.tmp" && mv "$RUN/ceil.tmp" "$RUN/installed" && sync "$RUN"
}
curl_null() { curl -sS -o /dev/null -w '%{size_download}\n' "$URL_BASE/a/$1"; }
# The transfer alone, written to a file: what an up-to-date check that wrote its download would
# pay at least.
curl_file() { curl -sS -o "$RUN/file.tmp" -w '%{size_download}\n' "$URL_BASE/a/$1"; }
dgst_two() { openssl dgst -sha256 -r "$W/art/$1.served" "$W/art/$1.same"; }
sha256sum_two() { sha256sum "$W/art/$1.served" "$W/art/$1.same"; }
# One BLAKE2b-512 pass over the build in the page cache: what a signature costs one thread.
blake2b_one() { openssl dgst -blake2b512 -r "$W/art/$1.served"; }

prepare() {
  rm -f "$RUN/updater.tmp" "$RUN/base.tmp" "$RUN/ceil.tmp" "$RUN/once.tmp" "$RUN/file.tmp"
  # A hard link: the old build stays whole under its other name if a check replaces this one.
  case $1 in
    updater_changed | updater_signed | before_* | *_install) ln -f "$W/art/$2.other" "$RUN/installed" ;;
  esac
}

verify() { # contender size
  local c=$1 s=$2 want=${EXPECT[$2]} got
  case $c in
    updater_* | before_*)
      [[ ! -e $RUN/updater.tmp ]] || fail "$c left its temporary file"
      ;;
    *_install)
      got="$(cut -d' ' -f1 "$RUN/out" | tr '\n' ' ')"
      [[ $got == "$want ${EXPECT_OTHER[$s]} " ]] || fail "$c $s MiB: wrong digests: $got"
      [[ -f $RUN/installed && ! -e $RUN/base.tmp && ! -e $RUN/ceil.tmp ]] ||
        fail "$c $s MiB: did not install"
      ;;
    baseline | ceiling | fetch_hash_once | dgst_two | sha256sum_two)
      got=$(cut -d' ' -f1 "$RUN/out" | sort -u)
      [[ $got == "$want" ]] || fail "$c $s MiB: wrong digests: $(tr '\n' ' ' <"$RUN/out")"
      ;;
    blake2b_one)
      [[ $(cut -d' ' -f1 "$RUN/out") =~ ^[0-9a-f]{128}$ ]] || fail "blake2b_one $s MiB: $(cat "$RUN/out")"
      ;;
    curl_null | curl_file)
      [[ $(cat "$RUN/out") == $((s * 1048576)) ]] || fail "$c $s MiB: got $(cat "$RUN/out") bytes"
      ;;
  esac
}

CONTENDERS=(updater_unchanged updater_unchanged_signed updater_changed updater_signed baseline ceiling
  fetch_hash_once baseline_install ceiling_install curl_null curl_file dgst_two sha256sum_two
  blake2b_one)
EARLIER=(before_changed before_signed)
# A comparison of a few contenders, with more rounds than the whole bench could afford: only
# they are timed, and nothing else is measured.
ONLY_SOME=
if [[ -n ${BENCH_CONTENDERS:-} ]]; then
  ONLY_SOME=1
  known=" ${CONTENDERS[*]} ${EARLIER[*]} before_unchanged before_changed_again before_signed_again "
  read -r -a CONTENDERS <<<"$BENCH_CONTENDERS"
  ((${#CONTENDERS[@]} > 0)) || fail "BENCH_CONTENDERS names no contender"
  for c in "${CONTENDERS[@]}"; do
    [[ $known == *" $c "* ]] || fail "BENCH_CONTENDERS: no contender named $c"
    [[ $c != before_* || -n $BEFORE_BENCH ]] || fail "contender $c needs BENCH_BEFORE_BUILD"
  done
elif [[ -n $BEFORE_BENCH ]]; then
  CONTENDERS+=("${EARLIER[@]}")
fi
echo -e "size_mib\tround\tcontender\tseconds\tcheck_seconds\tvmhwm_kib\tstart_rss_kib\tcpu_seconds\tcheck_cpu_seconds" >"$R/times.tsv"

# The user and system CPU time of this shell's children so far, from bash's `times` (whose
# second line is theirs); run in this shell, not in a $(...) one, whose children are its own.
children_cpu() { # file written by times
  awk 'NR == 2 { t = 0; for (i = 1; i <= NF; i++) { split($i, p, "m"); sub(/s$/, "", p[2]); t += p[1] * 60 + p[2] } printf "%.3f", t }' "$1"
}

for s in "${SIZES_MIB[@]}"; do
  say "timing ${s} MiB: ${#CONTENDERS[@]} contenders x $REPS rounds, interleaved in random order"
  # One untimed pass warms nginx, the page cache and the dynamic loader for every contender.
  for c in "${CONTENDERS[@]}"; do
    prepare "$c" "$s"
    "$c" "$s" >"$RUN/out" 2>"$RUN/err" || fail "$c $s MiB failed: $(cat "$RUN/err")"
    verify "$c" "$s"
  done
  for ((r = 0; r < REPS; r++)); do
    # A new order each round, so that no contender always follows the same one.
    mapfile -t order < <(printf '%s\n' "${CONTENDERS[@]}" | shuf)
    for c in "${order[@]}"; do
      prepare "$c" "$s"
      # Memory the machine has just used, for every contender alike: on a virtual machine, pages
      # given back to the host cost a fault each to take again, and writing 1 GiB took anywhere
      # from 0.96 to 2.9 s here, which drowned the contenders' own differences.
      head -c "${s}M" /dev/zero >"$RUN/warm" && rm -f "$RUN/warm"
      times >"$RUN/cpu0"
      t0=$EPOCHREALTIME
      "$c" "$s" >"$RUN/out" 2>"$RUN/err" || fail "$c $s MiB failed: $(cat "$RUN/err")"
      t1=$EPOCHREALTIME
      times >"$RUN/cpu1"
      verify "$c" "$s"
      cs=- hwm=- srss=- ccpu=-
      if [[ $c == updater_* ]]; then
        read -r cs hwm srss ccpu _ < <(sed 's/[a-z_]*=//g' "$RUN/out")
      elif [[ $c == before_* ]]; then
        read -r cs _ < <(sed 's/[a-z_]*=//g' "$RUN/out")
      fi
      secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
      cpu=$(awk -v a="$(children_cpu "$RUN/cpu0")" -v b="$(children_cpu "$RUN/cpu1")" 'BEGIN { printf "%.3f", b - a }')
      echo -e "$s\t$r\t$c\t$secs\t$cs\t$hwm\t$srss\t$cpu\t$ccpu" >>"$R/times.tsv"
    done
  done
  rm -f "$RUN/updater.tmp" "$RUN/base.tmp" "$RUN/ceil.tmp" "$RUN/once.tmp" "$RUN/file.tmp" \
    "$RUN/installed" "$RUN/updater.tmp.installed.minisig"
done
echo -e "load_after_timing\t$(cut -d' ' -f1-3 /proc/loadavg)" >>"$R/env.tsv"

# --- What each check writes, and what of it is dirty at once --------------------------------
# For each check, once per size: the bytes passed to write() (wchar), the bytes it dirtied in
# the page cache (write_bytes) and of those the ones dropped again before they reached storage
# (cancelled_write_bytes), from /proc/PID/io of a subshell that runs the check (a process's
# figures include those of the children it has waited for). Once freely, once in a
# memory-limited control group, where the page cache is written back as it fills. And the
# machine's Dirty (and Dirty + Writeback) from /proc/meminfo, every 5 ms during the check:
# before it (its median) and at the peak. The machine's other writers show in Dirty too.
MEMCG=
MEMCG_KIND=
# A memory limit of 256 MiB: through systemd where it runs the machine, else a control group
# made here (cgroup v2, or the v1 memory hierarchy).
memcg_setup() {
  if [[ -d /run/systemd/system ]] && command -v systemd-run >/dev/null; then
    MEMCG_KIND="systemd-run --scope -p MemoryMax=256M"
  elif grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    MEMCG=/sys/fs/cgroup/corvanix-bench-$$
    mkdir "$MEMCG" && echo 256M >"$MEMCG/memory.max" || fail "cannot make $MEMCG"
    MEMCG_KIND="cgroup v2 $MEMCG, memory.max 256M"
  elif [[ -f /sys/fs/cgroup/memory/memory.limit_in_bytes ]]; then
    MEMCG=/sys/fs/cgroup/memory/corvanix-bench-$$
    mkdir "$MEMCG" && echo 256M >"$MEMCG/memory.limit_in_bytes" || fail "cannot make $MEMCG"
    MEMCG_KIND="cgroup v1 memory $MEMCG, memory.limit_in_bytes 256M"
  else
    fail "no way to limit memory: neither systemd nor a memory control group"
  fi
}
memcg_cleanup() { if [[ -n $MEMCG ]]; then rmdir "$MEMCG" 2>/dev/null || true; fi; }
# Runs CONTENDER SIZE [limited] in a subshell and leaves its /proc/PID/io in $RUN/io. The
# subshell's own output goes to a tmpfs, whose pages never count as written, so what is left
# in write_bytes is the command's own: for a check, its log file.
io_of() {
  if [[ ${3:-} == limited && -z $MEMCG ]]; then
    systemd-run --quiet --scope -p MemoryMax=256M bash -c \
      'source "$1"; shift; "$@" >"$QUIET/out" 2>"$QUIET/err" || exit 1; cat /proc/$$/io >"$RUN/io"' \
      _ "$RUN/functions" "$1" "$2"
  else
    (
      if [[ ${3:-} == limited ]]; then echo "$BASHPID" >"$MEMCG/cgroup.procs"; fi
      "$1" "$2" >"$QUIET/out" 2>"$QUIET/err" || exit 1
      cat "/proc/$BASHPID/io" >"$RUN/io"
    )
  fi
  local rc=$?
  cp "$QUIET/out" "$RUN/out" && cp "$QUIET/err" "$RUN/err"
  return "$rc"
}
io_field() { awk -v k="$1:" '$1 == k { print $2 }' "$RUN/io"; }
IO_CONTENDERS=(updater_unchanged updater_changed curl_file curl_null)
if [[ -n $BEFORE_BENCH ]]; then IO_CONTENDERS+=(before_unchanged before_changed); fi
QUIET=$W/quiet
mkdir -p "$QUIET"
mount -t tmpfs -o size=16m tmpfs "$QUIET"
memcg_setup
trap 'memcg_cleanup; stop_nginx' EXIT
echo -e "memcg\t$MEMCG_KIND" >>"$R/env.tsv"
# For systemd-run, which starts a new shell: the contenders, the helpers and their variables.
{
  declare -p W RUN QUIET URL_BASE CHECK_BENCH BEFORE_BENCH PATH
  declare -f "${IO_CONTENDERS[@]}"
} >"$RUN/functions"
echo -e "size_mib\twhere\tcontender\twchar\twrite_bytes\tcancelled_write_bytes\tdirty_before_kib\tdirty_peak_kib\tunwritten_before_kib\tunwritten_peak_kib\trss_anon_kib" >"$R/io.tsv"
for s in "${SIZES_MIB[@]}"; do
  say "what each check writes, ${s} MiB"
  for where in free limited; do
    for c in "${IO_CONTENDERS[@]}"; do
      prepare "$c" "$s"
      # What earlier runs left dirty is flushed first, so the peak is this check's.
      sync
      /usr/bin/python3 "$HERE/dirty_sampler.py" "$RUN/dirty" &
      sampler=$!
      sleep 0.3
      io_of "$c" "$s" "$where" || fail "$c $s MiB ($where) failed: $(cat "$RUN/err")"
      kill -INT "$sampler"
      wait "$sampler" || fail "the Dirty sampler failed"
      verify "$c" "$s"
      read -r dirty_before dirty_peak unwritten_before unwritten_peak <"$RUN/dirty"
      # Private memory once the check is over: check_bench of this build says it.
      anon=$(grep -o 'rss_anon_kib=[0-9]*' "$RUN/out" | cut -d= -f2 || true)
      echo -e "$s\t$where\t$c\t$(io_field wchar)\t$(io_field write_bytes)\t$(io_field cancelled_write_bytes)\t$dirty_before\t$dirty_peak\t$unwritten_before\t$unwritten_peak\t${anon:--}" >>"$R/io.tsv"
    done
  done
  rm -f "$RUN/updater.tmp" "$RUN/file.tmp" "$RUN/installed"
done
memcg_cleanup

if [[ -n $ONLY_SOME ]]; then
  say "measurements done"
  exit 0
fi

# --- The curl tool's peak memory for the same download, with the same trust store ----------
echo -e "size_mib\tcurl_maxrss_kib" >"$R/tool.tsv"
for s in "${SIZES_MIB[@]}"; do
  /usr/bin/time -f '%M' -o "$RUN/maxrss" curl -sS -o "$RUN/tool.tmp" "$URL_BASE/a/$s" ||
    fail "curl $s MiB failed"
  echo -e "$s\t$(tail -1 "$RUN/maxrss")" >>"$R/tool.tsv"
  rm -f "$RUN/tool.tmp"
done

# --- Where the library check's peak goes: the same check with one cost taken away -------------
# one_ca: a bundle of just the test CA instead of the system's; static_cxx: the C++ runtime
# linked in; no_gnutls_init: GnuTLS (loaded for libcurl's other protocols) not set up at load.
echo -e "size_mib\tvariant\tvmhwm_kib\tstart_rss_kib" >"$R/mem.tsv"
STATIC_CXX=$BUILD/bench/check_bench_static_cxx
[[ -x $STATIC_CXX ]] || fail "$STATIC_CXX was not built"
for s in "${SIZES_MIB[@]}"; do
  args=("$URL_BASE/a/$s" "$RUN/installed" "$RUN/updater.tmp" "$RUN/updater.log" changed)
  for v in system one_ca static_cxx no_gnutls_init all; do
    prepare updater_changed "$s"
    case $v in
      system) cmd=("$CHECK_BENCH" "${args[@]}") ;;
      one_ca) cmd=("$CHECK_BENCH" "${args[@]}" "$W/ca.pem") ;;
      static_cxx) cmd=("$STATIC_CXX" "${args[@]}") ;;
      no_gnutls_init) cmd=(env GNUTLS_NO_IMPLICIT_INIT=1 "$CHECK_BENCH" "${args[@]}") ;;
      all) cmd=(env GNUTLS_NO_IMPLICIT_INIT=1 "$STATIC_CXX" "${args[@]}" "$W/ca.pem") ;;
    esac
    "${cmd[@]}" >"$RUN/out" 2>"$RUN/err" || fail "memory variant $v at $s MiB failed: $(cat "$RUN/err")"
    read -r _ hwm srss _ _ < <(sed 's/[a-z_]*=//g' "$RUN/out")
    echo -e "$s\t$v\t$hwm\t$srss" >>"$R/mem.tsv"
  done
done
rm -f "$RUN/installed"

# --- The real binary: peak memory and the cost of one pause, per size ------------------------
echo -e "size_mib\tvmhwm_kib\tvmrss_kib\trss_anon_kib\trss_file_kib\tthreads\tcpu_ticks\tclk_tck\tcpu_ns\tctx_switches\twindow_s" >"$R/real.tsv"
for s in "${SIZES_MIB[@]}"; do
  say "real corvanix-updater, ${s} MiB: one check and one 60 s pause"
  ln -sfn "$W/art/$s.served" "$W/www/files/corvanix/corvanix_$ARCH"
  line=$(unshare --mount --propagation private \
    bash "$HERE/real_binary.sh" "$BUILD/corvanix-updater" "$W/art/$s.other" "$W/rb-$s") ||
    fail "the real binary's run for $s MiB failed"
  echo -e "$s\t$line" >>"$R/real.tsv"
done

# --- What the hardware allows ------------------------------------------------------------------
say "openssl speed -evp sha256 -seconds 2"
openssl speed -evp sha256 -seconds 2 >"$RUN/speed" 2>/dev/null || fail "openssl speed failed"
# The last line holds thousands of bytes per second for 16, 64, 256, 1024, 8192, 16384-byte blocks.
{
  echo -e "key\tvalue"
  tail -1 "$RUN/speed" | awk '{ v = $NF; sub(/k$/, "", v); printf "sha256_16k_MBps\t%.0f\n", v / 1000 }'
} >"$R/speed.tsv"
echo -e "load_end\t$(cut -d' ' -f1-3 /proc/loadavg)" >>"$R/env.tsv"
say "measurements done"
