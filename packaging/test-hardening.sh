#!/usr/bin/env bash
# Checks that the built daemon carries the hardening of a Debian build: a position-independent
# executable, relocations read-only after start-up (RELRO with immediate binding), the
# stack protector and fortified libc calls.
# Usage: test-hardening.sh BINARY
set -euo pipefail

binary=$1

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

command -v readelf >/dev/null || { echo "FAIL: readelf is not installed (binutils)" >&2; exit 1; }
[[ -f $binary ]] || { echo "FAIL: $binary not found" >&2; exit 1; }

header=$(readelf -hW "$binary")
segments=$(readelf -lW "$binary")
dynamic=$(readelf -dW "$binary")
symbols=$(readelf --dyn-syms -W "$binary")

echo "== $binary"
grep -E 'Type:' <<<"$header"
grep -E 'GNU_RELRO' <<<"$segments" || true
grep -E '\((FLAGS|FLAGS_1)\)' <<<"$dynamic" || true
grep -E ' __stack_chk_fail| __[a-z_]+_chk\b' <<<"$symbols" || true

# PIE: a shared-object type that the dynamic section marks as an executable.
grep -qE 'Type: +DYN ' <<<"$header" || fail "not position-independent (ELF type is not DYN)"
grep -qE '\(FLAGS_1\) .*\bPIE\b' <<<"$dynamic" || fail "FLAGS_1 lacks PIE"
# Full RELRO: the RELRO segment, and every symbol bound at start-up so the GOT can be
# read-only too.
grep -qE '^ +GNU_RELRO ' <<<"$segments" || fail "no GNU_RELRO segment (link with -z relro)"
grep -qE '\(FLAGS\) .*\bBIND_NOW\b|\(FLAGS_1\) .*\bNOW\b' <<<"$dynamic" ||
  fail "no BIND_NOW (link with -z now)"
grep -qE ' UND __stack_chk_fail\b' <<<"$symbols" ||
  fail "no __stack_chk_fail: built without the stack protector"
# Fortified calls: with _FORTIFY_SOURCE the checked variants (__snprintf_chk and the like)
# replace those whose buffer size the compiler sees but can't prove safe.
grep -qE ' UND __[a-z]+_chk\b' <<<"$symbols" ||
  fail "no fortified libc call (__*_chk): built without -D_FORTIFY_SOURCE"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "hardening OK"
