#!/usr/bin/env bash
# Builds the Debian package from a built tree, runs lintian on it and checks what a
# Debian system would receive: files, modes, owners, control fields and dependencies.
# Usage: test-package.sh CPACK BUILD_DIR PACKAGING_DIR DOCS_DIR EXPECTED_VERSION
set -euo pipefail

cpack=$1 build=$2 pkg=$3 docs=$4 version=$5

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }

for tool in dpkg dpkg-deb dpkg-shlibdeps dpkg-parsechangelog lintian file zcat; do
  command -v "$tool" >/dev/null || die "$tool is not installed (tools/install-deps.sh installs it)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  die "cpack -G DEB failed"
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
((${#debs[@]} == 1)) || die "expected one .deb, cpack made ${#debs[@]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "corvanix-updater_${version}_${arch}.deb" ]] ||
  fail "package file is named $(basename "$deb")"

echo "== lintian $(basename "$deb")"
if ! lintian --fail-on error --display-level '>=info' "$deb" | tee "$work/lintian.txt"; then
  fail "lintian reports errors"
fi
grep -q '^E: ' "$work/lintian.txt" && fail "lintian output has E: lines"
# Any level: the daemon is built with Debian's hardening flags.
grep -E '^[A-Z]: [^ ]+: hardening-' "$work/lintian.txt" && fail "lintian reports missing hardening"

echo "== control fields"
dpkg-deb -f "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local got
  got=$(field "$1")
  [[ $got == "$2" ]] || fail "$1 is '$got', expected '$2'"
}
expect_field Package corvanix-updater
expect_field Version "$version"
expect_field Architecture "$arch"
expect_field Section admin
# Each name must be a whole package name in the list, e.g. "libcurl4 (>= 7.56.1)".
depends=$(field Depends)
for want in 'libcurl[0-9][a-z0-9.+-]*' 'libssl[0-9][a-z0-9.+-]*' 'libc6' 'ca-certificates' \
  'libsystemd0'; do
  grep -Eq "(^|[,|] *)${want}( |,|$)" <<<"$depends" || fail "Depends lacks ${want}: $depends"
done

echo "== control archive"
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | tee "$work/control.txt"
for script in postinst prerm postrm; do
  grep -Eq "^-rwxr-xr-x root/root .* \./${script}\$" "$work/control.txt" ||
    fail "$script is missing or not 0755 root/root"
done
grep -Eq '^-rw-r--r-- root/root .* \./conffiles$' "$work/control.txt" ||
  fail "conffiles is missing or not 0644 root/root"
[[ $(dpkg-deb -I "$deb" conffiles) == /etc/logrotate.d/corvanix-updater ]] ||
  fail "conffiles is not exactly /etc/logrotate.d/corvanix-updater"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  sh -n "$work/control/$script" || fail "$script is not valid sh"
  grep -q "corvanix-updater.service" "$work/control/$script" || fail "$script does not handle the unit"
done

# The purge removes the folder that keeps the installed build's signature, and a plain remove
# keeps it. Run over a scratch /var/lib in a private mount namespace, with only rm on PATH so
# that nothing reaches the host's service manager.
if ((EUID != 0)) || ! command -v unshare >/dev/null; then die "postrm needs root and unshare to be run"; fi
mkdir "$work/bin"
ln -s "$(command -v rm)" "$work/bin/rm"
for action in remove purge; do
  # shellcheck disable=SC2016  # expanded by the inner shell
  left=$(unshare --mount --propagation private -- /bin/sh -c '
    mount -t tmpfs scratch /var/lib || exit 2
    mkdir -m 0700 /var/lib/corvanix-updater && : >/var/lib/corvanix-updater/installed.minisig
    PATH=$1 /bin/sh "$2" "$3" || exit 3
    ls /var/lib' sh "$work/bin" "$work/control/postrm" "$action") ||
    fail "postrm $action failed ($?)"
  case $action in
    remove) [[ $left == corvanix-updater ]] || fail "postrm remove took /var/lib/corvanix-updater" ;;
    purge) [[ -z $left ]] || fail "postrm purge left /var/lib/$left" ;;
  esac
done

# prerm remove with a record left by an updater killed mid-installation: the units it names
# are started, each after "--", the record goes; a line naming anything else (an option, a
# unit the updater never manages, the updater itself, a name holding spaces or shell
# syntax, an over-long one) is skipped. Over a scratch /run in a private mount namespace, with
# stand-ins for the two service commands that record their arguments, one call a line.
if ((EUID != 0)) || ! command -v unshare >/dev/null; then die "prerm needs root and unshare to be run"; fi
mkdir -p "$work/prerm-bin"
for tool in systemctl deb-systemd-invoke; do
  # shellcheck disable=SC2016  # expanded by the stand-in
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$work/prerm-bin/$tool"
  chmod 0755 "$work/prerm-bin/$tool"
done
ln -s "$(command -v rm)" "$work/prerm-bin/rm"
long="corvanix-$(printf '%0250d' 0).service"
# shellcheck disable=SC2016  # a name holding shell syntax, kept as it is
printf '%s\n' corvanix-a.service -corvanix.service --now 'corvanix b.service' \
  'corvanix;x.service' '$(corvanix).service' other.service corvanix.socket \
  corvanix-updater.service "$long" 'my-corvanix-w@x.service' >"$work/record"
printf 'corvanix-last.service' >>"$work/record"  # no final line feed
: >"$work/calls"
# shellcheck disable=SC2016  # expanded by the inner shell
prerm_out=$(unshare --mount --propagation private -- /bin/sh -c '
  mount -t tmpfs scratch /run || exit 2
  mkdir -p /run/systemd/system /run/corvanix-updater && cp "$4" /run/corvanix-updater/stopped-units
  CALLS=$5 PATH=$1 /bin/sh "$2" "$3" 2>&1 || exit 3
  [ ! -e /run/corvanix-updater/stopped-units ] || echo "record left"' \
  sh "$work/prerm-bin" "$work/control/prerm" remove "$work/record" "$work/calls") ||
  fail "prerm remove failed ($?)"
expected_calls="deb-systemd-invoke stop corvanix-updater.service
systemctl start -- corvanix-a.service
systemctl start -- my-corvanix-w@x.service
systemctl start -- corvanix-last.service"
[[ $(cat "$work/calls") == "$expected_calls" ]] ||
  fail "prerm remove made these calls: $(cat "$work/calls")"
[[ $(grep -c 'skipping a line of /run/corvanix-updater/stopped-units' <<<"$prerm_out") == 9 ]] ||
  fail "prerm remove did not skip the 9 lines naming no managed unit: $prerm_out"
grep -q "record left" <<<"$prerm_out" && fail "prerm remove left the record"

echo "== contents"
dpkg-deb -c "$deb" | tee "$work/contents.txt"
# "mode owner path" for every entry, directories without their trailing slash.
awk '{ p = $6; sub(/\/$/, "", p); print $1, $2, p }' "$work/contents.txt" >"$work/entries.txt"
cat >"$work/files.expected" <<'EOF'
-rw-r--r-- root/root ./etc/logrotate.d/corvanix-updater
-rw-r--r-- root/root ./lib/systemd/system/corvanix-updater.service
-rw-r--r-- root/root ./usr/share/doc/corvanix-updater/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/corvanix-updater/copyright
-rw-r--r-- root/root ./usr/share/man/man8/corvanix-updater.8.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/corvanix-updater
-rwxr-xr-x root/root ./usr/sbin/corvanix-updater
EOF
grep -v '^d' "$work/entries.txt" | LC_ALL=C sort -k3 >"$work/files.got"
diff -u <(LC_ALL=C sort -k3 "$work/files.expected") "$work/files.got" || fail "the package's files differ from the list above"
if grep '^d' "$work/entries.txt" | grep -v '^drwxr-xr-x root/root '; then
  fail "directories above are not 0755 root/root"
fi

echo "== unpacked files"
root=$work/root
dpkg-deb -x "$deb" "$root"
info=$(file -b "$root/usr/sbin/corvanix-updater")
echo "usr/sbin/corvanix-updater: $info"
[[ $info == ELF*executable* ]] || fail "the daemon is not an ELF executable"
[[ $info == *", stripped"* ]] || fail "the daemon is not stripped"
exec_start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/corvanix-updater.service")
[[ $exec_start == /usr/sbin/corvanix-updater ]] || fail "the unit starts '$exec_start'"
cmp "$pkg/corvanix-updater.logrotate" "$root/etc/logrotate.d/corvanix-updater" ||
  fail "the packaged logrotate snippet differs from its source"
zcat "$root/usr/share/man/man8/corvanix-updater.8.gz" | cmp - "$docs/corvanix-updater.8" ||
  fail "the packaged manual page differs from its source"
cmp "$pkg/debian/copyright" "$root/usr/share/doc/corvanix-updater/copyright" ||
  fail "the packaged copyright file differs from its source"
zcat "$root/usr/share/doc/corvanix-updater/changelog.Debian.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[[ $changelog_version == "$version" ]] ||
  fail "packaging/debian/changelog's latest entry is $changelog_version; add one for $version"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package OK: $(basename "$deb")"
