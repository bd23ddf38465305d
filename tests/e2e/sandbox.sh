#!/usr/bin/env bash
# Runs a command as root in a private sandbox where the updater's built-in paths are safe:
# private mount, network and PID namespaces; a tmpfs over /root, one over /run and one over
# /var/lib/corvanix-updater; a tmpfs-backed overlay over /usr/bin (and one over /var/lib, to
# hold that folder); /etc/hosts sending the distribution host's name to
# 127.0.0.1; a CA bundle trusting only a test CA; a recording systemctl stand-in; an HTTPS
# distribution server on 127.0.0.1 at the host's port (443 unless it names one).
#
# Usage: sandbox.sh [--dir DIR] [--no-server] [--host NAME[:PORT]] -- COMMAND [ARG...]
#   --dir DIR     keep the sandbox's state in DIR (made if missing, kept afterwards);
#                 default: a fresh temporary folder removed on exit
#   --no-server   start no distribution server (the command brings its own)
#   --host NAME[:PORT]  the distribution host, as the updater was built for it
#                       (default corvanix-dist.invalid)
#
# The command sees SANDBOX_HOST (NAME[:PORT] as given), SANDBOX_PORT, SANDBOX_ROOT_KEPT (the
# entry of /root that holds this tree, when it lies there; else empty) and SANDBOX_DIR with:
#   docroot/files/corvanix/corvanix_amd64   what the server publishes (absent: 404)
#   server.pem server.key ca.pem            the server's certificate and the trusted CA
#   requests.log                            one "GET /path" line per request served
#   systemctl/units                         what "systemctl list-units" prints
#   systemctl/calls                         one line per systemctl call: its arguments
#   systemctl/trace                         per call: "ARGS | last log message | sha256 of
#                                           /usr/bin/corvanix | mode of /usr/bin/corvanix.tmp"
#                                           ("-" when missing), to see what each call saw
#   systemctl/fail-VERB[-UNIT]              holds an exit status for that call to return
#   systemctl/echo-to                       a path; each call is also shown there
#   systemctl/on-VERB                       run with the unit after a successful call,
#                                           its output shown at echo-to
# Everything started inside dies with the sandbox; its mounts vanish with it.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
die() { echo "sandbox: $*" >&2; exit 1; }

if [[ "${1:-}" == "--inside" ]]; then
  shift
  inside=1
else
  inside=0
fi

# ---------------------------------------------------------------- outside: prepare, enter
if ((inside == 0)); then
  dir="" server=1 host="corvanix-dist.invalid"
  while (($#)); do
    case "$1" in
      --dir) dir="$2"; shift 2 ;;
      --no-server) server=0; shift ;;
      --host) host="$2"; shift 2 ;;
      --) shift; break ;;
      *) die "unknown option $1 (usage: sandbox.sh [--dir DIR] [--no-server] [--host NAME[:PORT]] -- COMMAND...)" ;;
    esac
  done
  name=${host%%:*} port=443
  [[ $host == *:* ]] && port=${host#*:}
  if [[ -z $name || ! $port =~ ^[1-9][0-9]{0,4}$ ]] || ((port > 65535)); then
    die "--host: '$host' is not NAME or NAME:PORT"
  fi
  (($#)) || die "no command given"
  ((EUID == 0)) || die "must run as root (namespaces and mounts need it)"
  for tool in unshare ip openssl mount sha256sum; do
    command -v "$tool" >/dev/null || die "missing tool: $tool"
  done
  [[ -f /etc/hosts ]] || die "/etc/hosts is missing: nothing to cover with the sandbox's own"
  [[ -f /etc/ssl/certs/ca-certificates.crt ]] ||
    die "/etc/ssl/certs/ca-certificates.crt is missing (install ca-certificates): nothing to cover"

  # Inside, these show the sandbox's own file systems: a folder under them would vanish.
  for hidden in /root /run /usr/bin; do
    [[ $(realpath -m -- "${dir:-${TMPDIR:-/tmp}}")/ != "$hidden"/* ]] ||
      die "${dir:+--dir }${dir:-TMPDIR} is under $hidden, which the sandbox hides behind its own; keep it elsewhere"
  done
  if [[ -z "$dir" ]]; then
    dir="$(mktemp -d "${TMPDIR:-/tmp}/corvanix-sandbox.XXXXXX")"
    trap 'rm -rf -- "$dir"' EXIT
  else
    mkdir -p "$dir"
  fi
  dir="$(cd "$dir" && pwd)"
  mkdir -p "$dir/docroot/files/corvanix" "$dir/systemctl" "$dir/bin" "$dir/ovl"
  : >"$dir/requests.log"
  : >"$dir/systemctl/calls"
  : >"$dir/systemctl/trace"

  if [[ ! -f "$dir/server.pem" ]]; then
    ossl() { openssl "$@" 2>"$dir/openssl.err" || { cat "$dir/openssl.err" >&2; die "openssl $1 failed"; }; }
    ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 -subj "/CN=corvanix sandbox CA"
    printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' "$name" >"$dir/server.ext"
    ossl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=$name"
    ossl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -CAcreateserial -out "$dir/server.pem" -days 2 -extfile "$dir/server.ext"
  fi
  cp "$dir/ca.pem" "$dir/ca-bundle.crt"
  printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n' "$name" >"$dir/hosts"

  [[ -f "$dir/systemctl/units" ]] || printf '%s\n' \
    "corvanix-a.service loaded active running A" \
    "my-corvanix-worker.service loaded active running B" \
    "other.service loaded active running C" \
    "corvanix.socket loaded active listening S" >"$dir/systemctl/units"

  # The stand-in: records, answers list-units from the fixture, fails on request.
  cat >"$dir/bin/systemctl" <<EOF
#!/bin/bash
state='$dir/systemctl'
echo "\$*" >>"\$state/calls"
if [[ -s "\$state/echo-to" ]]; then echo "[systemctl] \$*" >>"\$(cat "\$state/echo-to")" || true; fi
last=\$(tail -n 1 /root/corvanix_update.log 2>/dev/null | cut -d' ' -f3-)
sum=\$(sha256sum /usr/bin/corvanix 2>/dev/null | cut -d' ' -f1)
tmode=\$(stat -c %a /usr/bin/corvanix.tmp 2>/dev/null)
echo "\$* | \$last | \${sum:--} | \${tmode:--}" >>"\$state/trace"
verb=\${1:-}
unit=\${2:-}
[[ "\$verb" == list-units ]] && unit=""
fail="\$state/fail-\$verb\${unit:+-\$unit}"
if [[ -f "\$fail" ]]; then exit "\$(cat "\$fail")"; fi
if [[ "\$verb" == list-units ]]; then cat "\$state/units"; fi
if [[ -x "\$state/on-\$verb" && -s "\$state/echo-to" ]]; then
  "\$state/on-\$verb" "\$unit" >>"\$(cat "\$state/echo-to")" 2>&1 || true
fi
exit 0
EOF
  chmod 0755 "$dir/bin/systemctl"

  rm -f "$dir/entered"
  set +e
  # --kill-child: if this script is killed, everything in the sandbox goes with it.
  unshare --mount --net --pid --fork --kill-child --propagation private --mount-proc \
    -- bash "$here/sandbox.sh" --inside "$dir" "$server" "$host" "$port" "$@"
  rc=$?
  set -e
  [[ -f "$dir/entered" ]] ||
    die "could not enter the sandbox (unshare of mount, network and PID namespaces failed: needs root with CAP_SYS_ADMIN)"
  exit "$rc"
fi

# ---------------------------------------------------------------- inside: PID 1 of the sandbox
dir="$1" server="$2"
export SANDBOX_HOST="$3" SANDBOX_PORT="$4"
shift 4
export SANDBOX_DIR="$dir"
: >"$dir/entered"

ip link set lo up || die "cannot bring up loopback in the network namespace"
# This tree (and the builds in it) may lie under /root, as a clone in root's home does: it is
# bound back at its own path on the private /root.
tree=$(cd "$here/../.." && pwd -P) kept=""
if [[ $tree == /root/* ]]; then
  kept=${tree#/root/}
  mkdir -p "$dir/tree"
  mount --bind "$tree" "$dir/tree"
fi
mount -t tmpfs -o mode=0700 sandbox-root /root
if [[ -n $kept ]]; then
  mkdir -p "$tree"
  mount --move "$dir/tree" "$tree"
  kept=${kept%%/*}
fi
# The updater's record of stopped units and its lock live under /run: the host's stay apart.
mount -t tmpfs -o mode=0755 sandbox-run /run
mount -t tmpfs -o mode=0755 sandbox-usr-bin "$dir/ovl"
mkdir "$dir/ovl/upper" "$dir/ovl/work"
mount -t overlay sandbox-usr-bin -o "lowerdir=/usr/bin,upperdir=$dir/ovl/upper,workdir=$dir/ovl/work" /usr/bin
# The installed build's signature is kept under /var/lib: the host's stays apart, and its
# folder is made in an overlay, not on the host.
mkdir "$dir/ovl/var-lib-upper" "$dir/ovl/var-lib-work"
# A state folder under /var/lib (the demo's) would show the overlay's copy, without its
# mounts and without what the host writes there meanwhile: it is bound back on top.
if [[ $dir == /var/lib/* ]]; then
  mkdir /run/sandbox-state
  mount --rbind "$dir" /run/sandbox-state
fi
mount -t overlay sandbox-var-lib \
  -o "lowerdir=/var/lib,upperdir=$dir/ovl/var-lib-upper,workdir=$dir/ovl/var-lib-work" /var/lib
if [[ $dir == /var/lib/* ]]; then
  mount --move /run/sandbox-state "$dir"
  rmdir /run/sandbox-state
fi
mkdir -p /var/lib/corvanix-updater
mount -t tmpfs -o mode=0700 sandbox-var-lib-corvanix /var/lib/corvanix-updater
mount --bind "$dir/hosts" /etc/hosts
mount --bind "$dir/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt
# Shadow the real one too, so nothing in here can reach the host's service manager.
cp "$dir/bin/systemctl" /usr/bin/systemctl
export PATH="$dir/bin:$PATH"

# Refuse to run if any of it did not take: a test must never touch the real paths.
# A path may carry several mounts (a booted machine's /run is a tmpfs of its own): only the top
# one, whose device the path reports, is what the command sees.
shows() {  # PATH FSTYPE SOURCE: PATH's top mount is FSTYPE, mounted from SOURCE
  local dev
  dev=$(mountpoint -d -- "$1" 2>/dev/null) || return 1
  findmnt -rn -o MAJ:MIN,FSTYPE,SOURCE --mountpoint "$1" | grep -qxF -- "$dev $2 $3"
}
shows /usr/bin overlay sandbox-usr-bin || die "/usr/bin is not the overlay"
shows /root tmpfs sandbox-root || die "/root is not a tmpfs"
# (mount(8) keeps its own notes in /run/mount.)
if ! shows /run tmpfs sandbox-run || [[ -e /run/corvanix-updater ]]; then
  die "/run is not a fresh tmpfs"
fi
shows /var/lib/corvanix-updater tmpfs sandbox-var-lib-corvanix &&
  [[ -z "$(ls -A /var/lib/corvanix-updater)" ]] || die "/var/lib/corvanix-updater is not a fresh tmpfs"
[[ "$(command -v systemctl)" == "$dir/bin/systemctl" ]] || die "systemctl is not the stand-in"
[[ "$(ls -A /root)" == "$kept" ]] || die "/root is not empty"
# What a command may find in /root besides what it makes: this tree, when it lies there.
export SANDBOX_ROOT_KEPT="$kept"

if [[ "$server" == 1 ]]; then
  /usr/bin/python3 -u "$here/../support/https_server.py" --cert "$dir/server.pem" \
    --key "$dir/server.key" --host 127.0.0.1 --port "$SANDBOX_PORT" --root "$dir/docroot" \
    --log "$dir/requests.log" >"$dir/server.out" 2>&1 &
  echo $! >"$dir/server.pid"
  for _ in $(seq 100); do
    grep -qx "PORT $SANDBOX_PORT" "$dir/server.out" 2>/dev/null && break
    kill -0 $! 2>/dev/null || break
    sleep 0.1
  done
  grep -qx "PORT $SANDBOX_PORT" "$dir/server.out" || { cat "$dir/server.out" >&2; die "HTTPS server did not start"; }
fi

# PID 1 ignores signals it has no handler for; run the command as a child so it does not.
set +e
"$@"
rc=$?
exit "$rc"
