#!/usr/bin/env bash
# A live demo of the real updater, as root on Debian 12, touching nothing outside a sandbox.
#
#   bash tools/demo.sh                       installs what it needs, builds the updater, serves
#                                            a sample build over HTTPS (nginx) and runs the
#                                            updater on it until Ctrl+C
#   bash tools/demo.sh publish [VERSION]
#                                            from a second terminal: publish another build; the
#                                            running demo's next check installs it
#   bash tools/demo.sh publish --unsigned [VERSION]
#   bash tools/demo.sh publish --tampered [VERSION]
#                                            publish a build without a signature, or one changed
#                                            after signing: the running demo refuses it, stops
#                                            nothing and leaves the installed build alone
#   bash tools/demo.sh publish --replay
#                                            publish the signed build before the last one again,
#                                            with its own genuine signature, as a broken-into
#                                            server might to bring an old build back: refused too
#
# The demo's updater is built trusting one minisign key, made at the start in the demo's state
# folder; publish signs each build with it, with minisign's default trusted comment (the file's
# name and the signing time), as a publisher signs each release.
#
# The updater runs unchanged in the e2e tests' sandbox (tests/e2e/sandbox.sh): its /usr/bin
# and /root are private copies, corvanix-dist.invalid is nginx on 127.0.0.1:443 in a private
# network namespace, and systemctl is a stand-in that only shows what it was asked.
set -euo pipefail
umask 022
# The stand-in systemctl shows its lines by opening this output anew, as /proc/PID/fd/1. Into
# a file opened without O_APPEND (`> demo.log`) the next write here, at its own offset, would
# land over them; with every writer appending, a file keeps each line as a terminal shows it.
if [[ -f /proc/self/fd/1 ]]; then exec >>/proc/self/fd/1; fi
if [[ -f /proc/self/fd/2 ]]; then exec 2>>/proc/self/fd/2; fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Not under /run, /root or /usr/bin: the sandbox hides those behind its own.
state=/var/lib/corvanix-demo
docroot=$state/docroot/files/corvanix
say() { printf '\033[1m[demo]\033[0m %s\n' "$*"; }
die() { echo "demo: $*" >&2; exit 1; }

# Puts the build (and its signature, when there is one) in STAGE in place: the signature
# first, so a check between the two renames sees the old build, unchanged; one rename each,
# so nginx never serves half a file.
put_in_place() {
  local stage=$1
  mkdir -p "$docroot"
  if [[ -f $stage/corvanix_amd64.minisig ]]; then
    mv -f "$stage/corvanix_amd64.minisig" "$docroot/corvanix_amd64.minisig"
  else
    rm -f "$docroot/corvanix_amd64.minisig"
  fi
  mv -f "$stage/corvanix_amd64" "$docroot/corvanix_amd64"
}

write_sample() {  # VERSION [signed|unsigned|tampered]: a tiny corvanix build that prints its version
  local version=$1 how=${2:-signed}
  # Signed under the name it is published as: the trusted comment names the file.
  local stage=$state/stage
  rm -rf "$stage"
  mkdir -p "$stage"
  # shellcheck disable=SC2016  # expanded by the hook, not here
  printf '#!/bin/sh\necho "corvanix %s (demo build)"\n' "$version" >"$stage/corvanix_amd64"
  if [[ $how != unsigned ]]; then
    minisign -S -s "$state/demo.key" -m "$stage/corvanix_amd64" >/dev/null ||
      die "minisign could not sign the build"
    if [[ $how == signed ]]; then
      # Kept, so that --replay can serve the one before the last again.
      rm -rf "$state/signed.before"
      [[ ! -d $state/signed.last ]] || mv "$state/signed.last" "$state/signed.before"
      mkdir "$state/signed.last"
      cp "$stage/corvanix_amd64" "$stage/corvanix_amd64.minisig" "$state/signed.last/"
      echo "$version" >"$state/signed.last/version"
    else
      # Changed after signing, as a broken-into server might serve it.
      echo 'echo "and something the publisher never signed"' >>"$stage/corvanix_amd64"
    fi
  fi
  chmod 0644 "$stage"/*
  put_in_place "$stage"
  echo "$version" >"$state/version"
  say "published corvanix $version, $how (sha256 $(sha256sum "$docroot/corvanix_amd64" | cut -c1-16)...)"
}

# Publishes the signed build before the last one again, exactly as it was signed.
replay_sample() {
  local before=$state/signed.before stage=$state/stage
  [[ -f $before/corvanix_amd64.minisig ]] ||
    die "nothing to replay yet: publish a signed build first, then replay the one before it"
  rm -rf "$stage"
  mkdir -p "$stage"
  cp "$before/corvanix_amd64" "$before/corvanix_amd64.minisig" "$stage/"
  chmod 0644 "$stage"/*
  put_in_place "$stage"
  say "published corvanix $(cat "$before/version") again, with its own signature (signed at" \
    "$(sed -n 's/^trusted comment: timestamp:\([0-9]*\).*/\1/p' "$before/corvanix_amd64.minisig" |
      xargs -I{} date -u -d @{} '+%Y-%m-%d %H:%M:%S UTC'))"
}

demo_running() { [[ -s $state/demo.pid ]] && kill -0 "$(cat "$state/demo.pid")" 2>/dev/null; }

# ---------------------------------------------------------------------------- publish
if [[ "${1:-}" == publish ]]; then
  ((EUID == 0)) || die "run as root"
  demo_running || die "no demo is running (start one with: bash tools/demo.sh)"
  how=signed
  case ${2:-} in
    --unsigned) how=unsigned; shift ;;
    --tampered) how=tampered; shift ;;
    --replay)
      (($# == 2)) || die "usage: demo.sh publish --replay (it takes no version)"
      replay_sample
      say "the running demo refuses it at its next check (within a minute): it was signed" \
        "before the build installed now"
      exit 0
      ;;
  esac
  version=${2:-}
  if [[ -z "$version" ]]; then
    last=$(cat "$state/version")
    version="${last%.*}.$((${last##*.} + 1))"
  fi
  [[ "$version" =~ ^[A-Za-z0-9._+-]+$ ]] || die "a version is letters, digits and . _ + -"
  write_sample "$version" "$how"
  if [[ $how == signed ]]; then
    say "the running demo installs it at its next check (within a minute)"
  else
    say "the running demo refuses it at its next check (within a minute) and keeps what runs"
  fi
  exit 0
fi

# ---------------------------------------------------------------------------- inside the sandbox
if [[ "${1:-}" == __inside ]]; then
  updater=$2
  conf=$SANDBOX_DIR/nginx
  mkdir -p "$conf"
  cat >"$conf/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $conf/nginx.pid;
error_log $conf/error.log notice;
events { worker_connections 64; }
http {
  access_log $conf/access.log;
  client_body_temp_path $conf/body;
  proxy_temp_path $conf/proxy;
  fastcgi_temp_path $conf/fastcgi;
  uwsgi_temp_path $conf/uwsgi;
  scgi_temp_path $conf/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:443 ssl;
    server_name corvanix-dist.invalid;
    ssl_certificate $SANDBOX_DIR/server.pem;
    ssl_certificate_key $SANDBOX_DIR/server.key;
    root $SANDBOX_DIR/docroot;
    location / { try_files \$uri =404; }
  }
}
EOF
  nginx -t -q -e "$conf/error.log" -c "$conf/nginx.conf" || die "nginx rejected its configuration"
  nginx -e "$conf/error.log" -c "$conf/nginx.conf" &
  nginx_pid=$!
  # shellcheck disable=SC2317  # called by the trap
  stop_nginx() {
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  }
  trap stop_nginx EXIT
  trap 'exit 130' INT TERM
  for _ in $(seq 100); do
    ss -ltn | grep -q '127.0.0.1:443 ' && break
    kill -0 "$nginx_pid" 2>/dev/null || die "nginx did not start: $(tail -n 5 "$conf/error.log")"
    sleep 0.1
  done
  ss -ltn | grep -q '127.0.0.1:443 ' || die "nginx is not listening on 127.0.0.1:443"
  say "nginx (pid $nginx_pid) serves https://corvanix-dist.invalid/files/corvanix/corvanix_amd64"
  echo "/proc/$$/fd/1" >"$SANDBOX_DIR/systemctl/echo-to"
  # What a started unit would run: the build just installed.
  # shellcheck disable=SC2016  # expanded by the hook, not here
  printf '#!/bin/sh\necho "[$1] runs: $(/usr/bin/corvanix)"\n' >"$SANDBOX_DIR/systemctl/on-start"
  chmod 0755 "$SANDBOX_DIR/systemctl/on-start"
  say "starting corvanix-updater; publish another build from a second terminal with:"
  say "    bash tools/demo.sh publish [VERSION]"
  say "or one it must refuse with: bash tools/demo.sh publish --unsigned (or --tampered,"
  say "or --replay: the signed build before the last one, with its own signature)"
  say "Ctrl+C stops the demo."
  echo
  # Not exec: the cleanup trap must run when the updater dies of Ctrl+C.
  "$updater" || true
  exit 0
fi

# ---------------------------------------------------------------------------- the demo
(($# == 0)) || die "usage: demo.sh [publish [--unsigned|--tampered] [VERSION] | publish --replay]"
((EUID == 0)) || die "run as root: it needs namespaces and mounts"
demo_running && die "a demo is already running (pid $(cat "$state/demo.pid"))"

# The first run installs the packages the demo needs, the same list the tests' set-up uses.
bash "$repo/tools/install-deps.sh" --demo || die "could not install the packages it needs"
export PATH="$PATH:/usr/sbin:/sbin"

rm -rf "$state"
mkdir -p "$state"
chmod 0755 "$state"
echo $$ >"$state/demo.pid"
cleanup() {
  rm -rf "$state"
  say "stopped; nginx, the sandbox's mounts and $state are gone"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The demo publisher's key; its secret half goes with the state folder when the demo ends.
minisign -G -W -p "$state/demo.pub" -s "$state/demo.key" >/dev/null ||
  die "minisign could not make the demo key"
demo_key=$(sed -n 2p "$state/demo.pub")
say "the updater trusts only the demo key $(sed -n 's/.*public key //p' "$state/demo.pub") ($state/demo.pub)"

build=$repo/build-demo
say "building the updater in $build"
mkdir -p "$build"
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DUPDATER_TRUSTED_KEYS="$demo_key" &&
  cmake --build "$build" -j"$(nproc)" --target corvanix-updater; } >"$build/demo-build.log" 2>&1; then
  tail -n 30 "$build/demo-build.log" >&2
  die "the build failed (full log: $build/demo-build.log)"
fi

mkdir -p "$state/systemctl"
echo "corvanix-demo.service loaded active running Corvanix demo service" >"$state/systemctl/units"
write_sample 1.0.0
say "sandbox: private /usr/bin overlay, tmpfs /root and /var/lib/corvanix-updater," \
  "corvanix-dist.invalid -> 127.0.0.1"
bash "$repo/tests/e2e/sandbox.sh" --dir "$state" --no-server -- \
  bash "$repo/tools/demo.sh" __inside "$build/corvanix-updater" || true
