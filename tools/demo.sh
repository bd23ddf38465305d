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
#
# The demo's updater is built trusting one minisign key, made at the start in the demo's state
# folder; publish signs each build with it, as a publisher signs each release.
#
# The updater runs unchanged in the e2e tests' sandbox (tests/e2e/sandbox.sh): its /usr/bin
# and /root are private copies, corvanix-dist.invalid is nginx on 127.0.0.1:443 in a private
# network namespace, and systemctl is a stand-in that only shows what it was asked.
set -euo pipefail
umask 022

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Not under /run, /root or /usr/bin: the sandbox hides those behind its own.
state=/var/lib/corvanix-demo
docroot=$state/docroot/files/corvanix
say() { printf '\033[1m[demo]\033[0m %s\n' "$*"; }
die() { echo "demo: $*" >&2; exit 1; }

write_sample() {  # VERSION [signed|unsigned|tampered]: a tiny corvanix build that prints its version
  local version=$1 how=${2:-signed}
  local new=$docroot/.corvanix_amd64.new
  mkdir -p "$docroot"
  # shellcheck disable=SC2016  # expanded by the hook, not here
  printf '#!/bin/sh\necho "corvanix %s (demo build)"\n' "$version" >"$new"
  chmod 0644 "$new"
  if [[ $how == unsigned ]]; then
    rm -f "$docroot/corvanix_amd64.minisig"
  else
    minisign -S -s "$state/demo.key" -m "$new" -x "$new.minisig" -t "corvanix $version (demo build)" \
      >/dev/null || die "minisign could not sign the build"
    # Changed after signing, as a broken-into server might serve it.
    if [[ $how == tampered ]]; then
      echo 'echo "and something the publisher never signed"' >>"$new"
    fi
    chmod 0644 "$new.minisig"
    # The signature first: a check between the two renames sees the old build, unchanged.
    mv -f "$new.minisig" "$docroot/corvanix_amd64.minisig"
  fi
  # One rename, so nginx never serves half a file.
  mv -f "$new" "$docroot/corvanix_amd64"
  echo "$version" >"$state/version"
  say "published corvanix $version, $how (sha256 $(sha256sum "$docroot/corvanix_amd64" | cut -c1-16)...)"
}

demo_running() { [[ -s $state/demo.pid ]] && kill -0 "$(cat "$state/demo.pid")" 2>/dev/null; }

# ---------------------------------------------------------------------------- publish
if [[ "${1:-}" == publish ]]; then
  ((EUID == 0)) || die "run as root"
  demo_running || die "no demo is running (start one with: bash tools/demo.sh)"
  how=signed
  case ${2:-} in --unsigned) how=unsigned; shift ;; --tampered) how=tampered; shift ;; esac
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
  say "or one it must refuse with: bash tools/demo.sh publish --unsigned (or --tampered)"
  say "Ctrl+C stops the demo."
  echo
  # Not exec: the cleanup trap must run when the updater dies of Ctrl+C.
  "$updater" || true
  exit 0
fi

# ---------------------------------------------------------------------------- the demo
(($# == 0)) || die "usage: demo.sh [publish [--unsigned|--tampered] [VERSION]]"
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
say "sandbox: private /usr/bin overlay, tmpfs /root, corvanix-dist.invalid -> 127.0.0.1"
bash "$repo/tests/e2e/sandbox.sh" --dir "$state" --no-server -- \
  bash "$repo/tools/demo.sh" __inside "$build/corvanix-updater" || true
