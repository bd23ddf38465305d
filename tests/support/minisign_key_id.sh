#!/usr/bin/env bash
# Prints the key ID of a minisign public key file as minisign prints it, the one way the test
# scripts read it: from the file's comment, checked against the key line it names.
# Usage: minisign_key_id.sh FILE.pub
set -euo pipefail
file=${1:?usage: minisign_key_id.sh FILE.pub}
die() { echo "minisign_key_id.sh: $*" >&2; exit 1; }

[[ -r $file ]] || die "cannot read $file"
id=$(sed -n '1s/^untrusted comment: minisign public key //p' "$file")
# A number in hexadecimal without leading zeros: one key in sixteen has fewer than 16 digits.
[[ $id =~ ^(0|[1-9A-F][0-9A-F]{0,15})$ ]] || die "no key ID in $file"

# The key line: "Ed", then the ID's 8 bytes, least significant first, then the key.
key=$(sed -n 2p "$file")
bytes=$(printf '%s' "$key" | base64 -d 2>/dev/null | od -An -v -tx1 -j2 -N8 | tr -d ' \n') ||
  die "no key line in $file"
[[ ${#bytes} == 16 ]] || die "no key line in $file"
from_key=""
for ((i = 14; i >= 0; i -= 2)); do from_key+=${bytes:i:2}; done
from_key=$(tr a-f A-F <<<"$from_key" | sed 's/^0*//')
[[ $id == "${from_key:-0}" ]] || die "the comment of $file names key $id, its key line ${from_key:-0}"
echo "$id"
