#!/usr/bin/env bash
# A throw-away Debian box with the machine's own systemd as PID 1, for end-to-end tests.
#
#   container.sh boot STATE [--owner PID] [--scratch DIR]
#                                           boot a box, wait until systemd is up
#   container.sh run STATE [--] CMD ARG...  run a command inside; its status and output
#   container.sh copy-in STATE SRC DEST [MODE]
#                                           place a host file inside (atomic rename)
#   container.sh pid STATE                  host pid of the box's PID 1
#   container.sh shutdown STATE             power off, kill leftovers, remove everything
#
# STATE must be absent or an empty directory; the box owns it and shutdown removes it.
# With --owner, a watchdog shuts the box down once that process is gone, so a test killed
# by its runner's timeout leaves nothing behind; --scratch names the caller's own folder
# (which must hold STATE) to remove along with the box.
#
# The box: new pid/mount/uts/ipc/net/cgroup namespaces, its own cgroup2 directory, and as
# its root an overlay of the machine's / under a tmpfs, so nothing it writes reaches the
# disk. All its mounts live only in its own mount namespace and vanish with it. Its network
# is a loopback device of its own. Needs root.
set -euo pipefail

self=$(readlink -f "${BASH_SOURCE[0]}")
readonly self
readonly box_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
readonly boot_timeout=${CONTAINER_BOOT_TIMEOUT:-120}
readonly poweroff_timeout=${CONTAINER_POWEROFF_TIMEOUT:-30}
# Capabilities systemd and its services need inside; everything else (module loading,
# raw I/O, the clock, kexec, device nodes, ...) is kept out of the box.
readonly keep_caps=chown,dac_override,dac_read_search,fowner,fsetid,ipc_owner,kill,lease,linux_immutable,net_bind_service,net_broadcast,net_raw,net_admin,setgid,setfcap,setpcap,setuid,sys_admin,sys_chroot,sys_nice,sys_ptrace,sys_resource,sys_tty_config,audit_control,audit_write

die() {
  echo "container.sh: $*" >&2
  exit 1
}

alive() { [[ -n ${1:-} ]] && kill -0 "$1" 2>/dev/null; }

cgroup2_root() {
  local d
  for d in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    if [[ $(stat -fc %T "$d" 2>/dev/null) == cgroup2fs ]]; then
      echo "$d"
      return 0
    fi
  done
  return 1
}

state_get() { cat "$1/$2" 2>/dev/null || true; }

# ---------------------------------------------------------------- inside the namespaces

# Runs as PID 1 of the new pid namespace, in the new mount namespace; ends by exec'ing
# systemd in the prepared root.
inner_init() {
  local state=$1 name=$2
  local root=$state/root layers=$state/layers

  # The launcher leaves our cgroup before systemd takes it over; wait for that.
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -e $state/released ]] && break
    sleep 0.1
  done
  [[ -e $state/released ]] || die "launcher never left the box's cgroup"

  mount -t tmpfs -o mode=0755 layers "$layers"
  mkdir "$layers/upper" "$layers/work"
  mount -t overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" overlay "$root"

  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  local ro
  for ro in sys sysrq-trigger; do
    [[ -e $root/proc/$ro ]] || continue
    mount --bind "$root/proc/$ro" "$root/proc/$ro"
    mount -o remount,bind,ro "$root/proc/$ro"
  done
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"
  mount -t tmpfs -o mode=0755,nosuid,nodev,size=256m tmpfs "$root/run"
  mount -t tmpfs -o mode=1777,nosuid,nodev,size=256m tmpfs "$root/tmp"

  mount -t tmpfs -o mode=0755,nosuid,size=1m tmpfs "$root/dev"
  local dev
  for dev in null zero full random urandom tty; do
    touch "$root/dev/$dev"
    mount --bind "/dev/$dev" "$root/dev/$dev"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev,size=64m tmpfs "$root/dev/shm"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"

  echo "$name" >"$root/etc/hostname"
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$root/etc/machine-id"
  echo >>"$root/etc/machine-id"
  hostname "$name"
  quiet_host_units "$root"

  cd "$root"
  mkdir -p .oldroot
  pivot_root . .oldroot
  umount -l /.oldroot
  rmdir /.oldroot
  cd /
  exec setpriv --bounding-set "-all,+${keep_caps//,/,+}" \
    env -i container="$name" /lib/systemd/systemd --unit=multi-user.target
}

mask() { ln -sfn /dev/null "$1/etc/systemd/system/$2"; }

# Whatever this machine enables (its own services, timers, SysV scripts, gettys) must not
# start in the box: only what a test installs should run there.
quiet_host_units() {
  local root=$1 link unit
  for link in "$root"/etc/systemd/system/*.wants/*; do
    [[ -L $link ]] || continue
    unit=${link##*/}
    case $unit in
      *.service | *.timer | *.socket | *.path)
        rm -f "$link"
        mask "$root" "$unit"
        ;;
    esac
  done
  for link in "$root"/etc/rc[2-5S].d/S*; do
    [[ -e $link ]] || continue
    unit=${link##*/S[0-9][0-9]}
    unit=${unit%.sh}.service
    [[ -e $root/lib/systemd/system/$unit ]] || mask "$root" "$unit"
  done
  for unit in console-getty.service getty-static.service; do
    mask "$root" "$unit"
  done
}

# ---------------------------------------------------------------- from the host

cmd_boot() {
  local state=$1
  shift
  local owner="" scratch=""
  while (($#)); do
    case $1 in
      --owner)
        owner=${2:?--owner needs a pid}
        shift 2
        ;;
      --scratch)
        scratch=$(readlink -f "${2:?--scratch needs a folder}")
        shift 2
        ;;
      *) die "boot: unknown option $1" ;;
    esac
  done
  ((EUID == 0)) || die "boot: must run as root"
  local tool
  for tool in unshare nsenter setpriv pivot_root /lib/systemd/systemd; do
    command -v "$tool" >/dev/null || die "boot: $tool not found"
  done
  local cg_root
  cg_root=$(cgroup2_root) || die "boot: no cgroup2 hierarchy at /sys/fs/cgroup or /sys/fs/cgroup/unified"

  mkdir -p "$state"
  state=$(readlink -f "$state")
  [[ -z $(ls -A "$state") ]] || die "boot: $state is not empty"
  if [[ -n $scratch ]]; then
    [[ $scratch != / && $state == "$scratch"/* ]] || die "boot: --scratch must hold $state"
    echo "$scratch" >"$state/scratch"
  fi
  local name
  name=e2e-box-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  local cg=$cg_root/corvanix-e2e.$name
  echo "$name" >"$state/name"
  echo "$cg" >"$state/cgroup"
  mkdir "$state/root" "$state/layers"
  # From here on a failed boot undoes itself.
  trap 'cmd_shutdown "$state" || true' EXIT
  mkdir "$cg"

  local own_cg
  own_cg=$cg_root$(sed -n 's/^0:://p' /proc/self/cgroup)
  [[ -d $own_cg ]] || own_cg=$cg_root

  # shellcheck disable=SC2016 # expanded by the inner shell
  setsid bash -c '
    echo $$ >"$1/launcher.pid"
    echo $$ >"$2/cgroup.procs"
    shift 2
    exec "$@"' _ "$state" "$cg" \
    unshare --pid --fork --mount --propagation private --uts --ipc --net --cgroup \
    bash "$self" _init "$state" "$name" </dev/null >"$state/console.log" 2>&1 &

  local deadline=$((SECONDS + 10)) launcher="" pid1=""
  while ((SECONDS < deadline)); do
    launcher=$(state_get "$state" launcher.pid)
    if [[ -n $launcher ]]; then
      pid1=$(pgrep -P "$launcher" | head -n1 || true)
      [[ -n $pid1 ]] && break
    fi
    sleep 0.05
  done
  [[ -n $pid1 ]] || boot_failed "$state" "the box's first process did not appear"
  echo "$pid1" >"$state/pid1"
  # The launcher only waits for the box; keep it out of the cgroup systemd manages.
  echo "$launcher" >"$own_cg/cgroup.procs"
  touch "$state/released"

  if [[ -n $owner ]]; then
    setsid bash "$self" _watch "$state" "$owner" </dev/null >/dev/null 2>&1 &
    echo $! >"$state/watch.pid"
  fi

  deadline=$((SECONDS + boot_timeout))
  while [[ $(cat "/proc/$pid1/comm" 2>/dev/null) != systemd ]]; do
    alive "$pid1" || boot_failed "$state" "the box's PID 1 died while setting up"
    ((SECONDS < deadline)) || boot_failed "$state" "systemd did not start"
    sleep 0.05
  done
  local status=""
  while ((SECONDS < deadline)); do
    alive "$pid1" || boot_failed "$state" "systemd died while booting"
    status=$(cmd_run "$state" timeout 30 systemctl is-system-running --wait 2>/dev/null || true)
    case $status in
      running | degraded) break ;;
    esac
    sleep 0.2
  done
  case $status in
    running | degraded) ;;
    *) boot_failed "$state" "systemd did not finish booting (state: '${status:-none}')" ;;
  esac
  trap - EXIT
  echo "$pid1"
}

boot_failed() {
  local state=$1
  echo "container.sh: boot: $2; console output:" >&2
  tail -n 40 "$state/console.log" >&2 2>/dev/null || true
  cmd_shutdown "$state" || true
  exit 1
}

# Runs in a child so that the caller keeps its own cgroup.
cmd_run() {
  local state=$1
  shift
  [[ ${1:-} == -- ]] && shift
  (($#)) || die "run: no command"
  local pid1 cg
  pid1=$(state_get "$state" pid1)
  cg=$(state_get "$state" cgroup)
  alive "$pid1" || die "run: no box running for $state"
  (
    # The box's own root cgroup is systemd's to manage; commands go beside PID 1.
    local join=$cg/init.scope
    [[ -d $join ]] || join=$cg
    echo "$BASHPID" >"$join/cgroup.procs"
    exec nsenter -t "$pid1" -a -- env -i PATH="$box_path" HOME=/root "$@"
  )
}

cmd_copy_in() {
  local state=$1 src=$2 dest=$3 mode=${4:-0644}
  [[ -f $src ]] || die "copy-in: $src is not a file"
  [[ $dest == /* ]] || die "copy-in: $dest must be an absolute path inside the box"
  # shellcheck disable=SC2016 # expanded inside the box
  cmd_run "$state" sh -c '
    set -e
    mkdir -p "$(dirname "$1")"
    cat >"$1.copy-in"
    chmod "$2" "$1.copy-in"
    mv -f "$1.copy-in" "$1"' _ "$dest" "$mode" <"$src"
}

cmd_pid() {
  local pid1
  pid1=$(state_get "$1" pid1)
  alive "$pid1" || die "pid: no box running for $1"
  echo "$pid1"
}

wait_gone() {
  local pid=$1 timeout=$2
  local deadline=$((SECONDS + timeout))
  while alive "$pid"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

cmd_shutdown() {
  local state=$1
  [[ -d $state && -f $state/name ]] || return 0
  exec 9>>"$state/name"
  flock 9

  local watcher pid1 launcher cg scratch
  scratch=$(state_get "$state" scratch)
  watcher=$(state_get "$state" watch.pid)
  pid1=$(state_get "$state" pid1)
  launcher=$(state_get "$state" launcher.pid)
  cg=$(state_get "$state" cgroup)
  if alive "$watcher" && [[ $watcher != "$$" ]]; then
    kill "$watcher" 2>/dev/null || true
  fi

  if alive "$pid1" && [[ $(cat "/proc/$pid1/comm" 2>/dev/null) != systemd ]]; then
    # Still setting up: nothing in there to shut down gracefully.
    kill -KILL "$pid1" 2>/dev/null || true
  elif alive "$pid1"; then
    # SIGRTMIN+4 is systemd's "poweroff"; it needs no bus and works mid-boot.
    kill -s RTMIN+4 "$pid1" 2>/dev/null || true
    if ! wait_gone "$pid1" "$poweroff_timeout"; then
      echo "container.sh: shutdown: systemd did not power off in ${poweroff_timeout}s; killing the box" >&2
      kill -KILL "$pid1" 2>/dev/null || true
    fi
  fi
  # Killing a pid namespace's first process kills the rest of it; anything left in the
  # cgroup joined from outside without entering that namespace goes now.
  if [[ -n $cg && -d $cg ]]; then
    if [[ -e $cg/cgroup.kill ]]; then
      echo 1 >"$cg/cgroup.kill" 2>/dev/null || true
    else
      local p
      find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null | while read -r p; do
        kill -KILL "$p" 2>/dev/null || true
      done
    fi
    local deadline=$((SECONDS + 10))
    while grep -q '^populated 1' "$cg/cgroup.events" 2>/dev/null; do
      ((SECONDS < deadline)) || break
      sleep 0.1
    done
    find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [[ ! -d $cg ]] || echo "container.sh: shutdown: could not remove $cg" >&2
  fi
  if alive "$launcher"; then
    wait_gone "$launcher" 5 || kill -KILL "$launcher" 2>/dev/null || true
  fi
  # Only empty mount points are left on the host side: the box's mounts died with it.
  rm -rf --one-file-system "$state"
  [[ -z $scratch ]] || rm -rf --one-file-system "$scratch"
}

cmd_watch() {
  local state=$1 owner=$2
  while alive "$owner" && [[ -d $state ]]; do
    sleep 1
  done
  cmd_shutdown "$state"
}

main() {
  local cmd=${1:-}
  (($# >= 2)) || die "usage: $0 boot|run|copy-in|pid|shutdown STATE ..."
  shift
  case $cmd in
    boot) cmd_boot "$@" ;;
    run) cmd_run "$@" ;;
    copy-in) cmd_copy_in "$@" ;;
    pid) cmd_pid "$@" ;;
    shutdown) cmd_shutdown "$@" ;;
    _init) inner_init "$@" ;;
    _watch) cmd_watch "$@" ;;
    *) die "unknown command $cmd" ;;
  esac
}

main "$@"
