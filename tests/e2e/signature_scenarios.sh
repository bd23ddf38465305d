# Builds signed with minisign, end to end on the real binaries in the sandbox. Sourced by
# scenarios.sh, whose helpers and variables it uses.
# shellcheck shell=bash disable=SC2034,SC2153  # its globals are set and read there

# Makes a build DIR/NAME (default corvanix_amd64) and signs it with the secret key KEY.key
# as a publisher does, with minisign's default trusted comment, into DIR/NAME.minisig.
signed_build() {
  local dir=$1 key=$2 name=${3:-corvanix_amd64}
  mkdir -p "$dir"
  make_build "$dir/$name"
  sign_again "$dir/$name" "$key"
}
sign_again() { minisign -S -s "$2.key" -m "$1" >/dev/null; }

# The signing time in a signature file's default trusted comment, and as the updater shows it.
signed_at() { sed -n 's/^trusted comment: timestamp:\([0-9]*\)\t.*/\1/p' "$1"; }
utc() { date -u -d "@$1" '+%Y-%m-%d %H:%M:%S UTC'; }
# Returns once the clock is past the signing time in SIG, so the next signature is later.
wait_past() {
  local t
  t=$(signed_at "$1")
  [[ -n $t ]] || fail "no timestamp in $1"
  while (($(date +%s) <= t)); do sleep 0.05; done
}
# What the success line shows of SIG's default trusted comment: when, and which file.
shown_signing() {
  local t
  t=$(signed_at "$1")
  [[ -n $t ]] || fail "no timestamp in $1"
  echo "signed $(utc "$t") for corvanix_amd64"
}
# The record the updater keeps for BUILD signed by SIGNATURE: its SHA-256, its BLAKE2b-512 (made
# by openssl) and the signature.
expect_record() { # record build signature
  local want=$SANDBOX_DIR/want-record
  {
    echo "corvanix-updater installed build record"
    echo "sha256 $(sha "$2")"
    echo "blake2b512 $(openssl dgst -blake2b512 -r "$2" | cut -d' ' -f1)"
    cat "$3"
  } >"$want"
  expect_same "$1" "$want"
}

# Publishes FILE's signature SIG in one step beside the build.
publish_signature() { cp "$1" "$PUB.minisig.new" && mv -f "$PUB.minisig.new" "$PUB.minisig"; }

# Changes one byte of FILE, in the middle of its random part.
flip_byte() {
  local byte
  byte=$(od -An -tu1 -j 5000 -N 1 "$1" | tr -d ' ')
  # shellcheck disable=SC2059  # the format is the byte
  printf "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of="$1" bs=1 seek=5000 conv=notrunc status=none
}

expect_request_paths() {  # PATH...: the exact requests the server saw
  local expected=() p
  for p in "$@"; do expected+=("GET /files/corvanix/$p"); done
  expect_lines "requests to the server" "$(cat "$SANDBOX_DIR/requests.log")" "${expected[@]}"
}

# SIGNED: the updater built with the public half of key KEY (KEY.pub, KEY.key). It installs a
# build KEY signed for this file, keeping its signature, and refuses, stopping nothing, one
# that is unsigned, changed after signing, another file's, or signed before the installed
# build (that refusal made by an updater started after the one that installed it). The
# keyless updater ($UPDATER) asks for no signature even when one is published.
scenario_signed_builds() {
  local signed=${1:?usage: signed_builds SIGNED_UPDATER KEY} key=${2:?usage: signed_builds SIGNED_UPDATER KEY}
  local id old new tampered arm older
  id=$(bash "$here/../support/minisign_key_id.sh" "$key.pub") || fail "no key ID in $key.pub"
  make_build "$SANDBOX_DIR/old"
  # Older is signed first, new at least a second later.
  signed_build "$SANDBOX_DIR/older" "$key"
  wait_past "$SANDBOX_DIR/older/corvanix_amd64.minisig"
  signed_build "$SANDBOX_DIR/new" "$key"
  signed_build "$SANDBOX_DIR/arm64" "$key" corvanix_arm64
  cp "$SANDBOX_DIR/new/corvanix_amd64" "$SANDBOX_DIR/tampered"
  flip_byte "$SANDBOX_DIR/tampered"
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new/corvanix_amd64")
  older=$(sha "$SANDBOX_DIR/older/corvanix_amd64")
  arm=$(sha "$SANDBOX_DIR/arm64/corvanix_arm64")
  tampered=$(sha "$SANDBOX_DIR/tampered")
  [[ "$tampered" != "$new" ]] || fail "the tampered build is the signed one"
  local updated=("Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN"
    "Starting service: $A" "Starting service: $B")
  local no_record="The installed build has no signed record (open $SIGNED_RECORD: no such file or directory): the new build is judged by its own signature"

  CASE=no_keys
  reset
  echo "not a signature" >"$PUB.minisig"
  install_build "$SANDBOX_DIR/old"
  publish "$SANDBOX_DIR/new/corvanix_amd64"
  run_checks pipe 1
  expect_log "${START[@]}" "Update detected! Local hash: $old, Remote hash: $new" "${updated[@]}" \
    "${END[@]}"
  expect_same "$BIN" "$SANDBOX_DIR/new/corvanix_amd64"
  expect_request_paths corvanix_amd64
  expect_gone "$SIGNED_RECORD"

  UPDATER=$signed
  CASE=signed
  reset
  install_build "$SANDBOX_DIR/old"
  publish_signature "$SANDBOX_DIR/new/corvanix_amd64.minisig"
  publish "$SANDBOX_DIR/new/corvanix_amd64"
  run_checks pipe 1
  expect_log "${START[@]}" "Update detected! Local hash: $old, Remote hash: $new" "$no_record" \
    "Signature verified: key $id, $(shown_signing "$SANDBOX_DIR/new/corvanix_amd64.minisig")" \
    "${updated[@]}" "${END[@]}"
  expect_same "$BIN" "$SANDBOX_DIR/new/corvanix_amd64"
  expect_gone "$TMP"
  expect_request_paths corvanix_amd64 corvanix_amd64.minisig
  # Kept as the installed build's record, in the folder only root may enter.
  expect_record "$SIGNED_RECORD" "$SANDBOX_DIR/new/corvanix_amd64" "$SANDBOX_DIR/new/corvanix_amd64.minisig"
  expect_mode "$SIGNED_RECORD" 600
  expect_mode "$(dirname "$SIGNED_RECORD")" 700

  # A second updater, started after the first ended, finds that record: the older build,
  # with its own genuine signature, is refused.
  CASE=replayed
  : >"$SC/calls"
  : >"$SANDBOX_DIR/requests.log"
  rm -f "$LOG"
  touch -d '2020-01-01 00:00:00' "$BIN"
  publish_signature "$SANDBOX_DIR/older/corvanix_amd64.minisig"
  publish "$SANDBOX_DIR/older/corvanix_amd64"
  run_checks pipe 1
  expect_log "${START[@]}" "Update detected! Local hash: $new, Remote hash: $older" \
    "Error verifying signature: signed at $(utc "$(signed_at "$SANDBOX_DIR/older/corvanix_amd64.minisig")"), before the installed build (signed at $(utc "$(signed_at "$SANDBOX_DIR/new/corvanix_amd64.minisig")"))" \
    "${END[@]}"
  expect_same "$BIN" "$SANDBOX_DIR/new/corvanix_amd64"
  [[ "$(stat -c %Y "$BIN")" == "$(date -d '2020-01-01 00:00:00' +%s)" ]] || fail "$BIN was touched"
  expect_gone "$TMP"
  expect_calls
  expect_record "$SIGNED_RECORD" "$SANDBOX_DIR/new/corvanix_amd64" "$SANDBOX_DIR/new/corvanix_amd64.minisig"

  # The publisher goes back by signing the older build again.
  CASE=re_signed
  rm -f "$LOG"
  wait_past "$SANDBOX_DIR/new/corvanix_amd64.minisig"
  sign_again "$SANDBOX_DIR/older/corvanix_amd64" "$key"
  publish_signature "$SANDBOX_DIR/older/corvanix_amd64.minisig"
  run_checks pipe 1
  expect_log "${START[@]}" "Update detected! Local hash: $new, Remote hash: $older" \
    "Signature verified: key $id, $(shown_signing "$SANDBOX_DIR/older/corvanix_amd64.minisig")" \
    "${updated[@]}" "${END[@]}"
  expect_same "$BIN" "$SANDBOX_DIR/older/corvanix_amd64"
  expect_record "$SIGNED_RECORD" "$SANDBOX_DIR/older/corvanix_amd64" \
    "$SANDBOX_DIR/older/corvanix_amd64.minisig"

  local c expected remote
  for c in unsigned tampered other_file; do
    CASE=$c
    reset
    rm -f "$PUB.minisig"
    install_build "$SANDBOX_DIR/old"
    touch -d '2020-01-01 00:00:00' "$BIN"
    case $c in
      unsigned)
        publish "$SANDBOX_DIR/new/corvanix_amd64"
        remote=$new expected="Error downloading signature: bad status: 404 Not Found"
        ;;
      tampered)
        # The publisher's signature, beside a build someone changed afterwards.
        publish_signature "$SANDBOX_DIR/new/corvanix_amd64.minisig"
        publish "$SANDBOX_DIR/tampered"
        remote=$tampered
        expected="Error verifying signature: $TMP does not match the signature of key $id"
        ;;
      other_file)
        # The arm64 build and its genuine signature, served as this machine's build.
        publish_signature "$SANDBOX_DIR/arm64/corvanix_arm64.minisig"
        publish "$SANDBOX_DIR/arm64/corvanix_arm64"
        remote=$arm
        expected="Error verifying signature: trusted comment names file corvanix_arm64, not corvanix_amd64"
        ;;
    esac
    run_checks pipe 1
    expect_log "${START[@]}" "Update detected! Local hash: $old, Remote hash: $remote" \
      "$expected" "${END[@]}"
    expect_same "$BIN" "$SANDBOX_DIR/old"
    [[ "$(stat -c %Y "$BIN")" == "$(date -d '2020-01-01 00:00:00' +%s)" ]] || fail "$BIN was touched"
    expect_gone "$TMP"
    expect_calls
    expect_request_paths corvanix_amd64 corvanix_amd64.minisig
    expect_gone "$SIGNED_RECORD"
  done
  rm -f "$PUB.minisig"
}

# SIGNED and KEY as for signed_builds. The flush of the signed record's folder fails once the
# record is renamed into place: the record is there, and the updater says it may not outlive
# a power loss, not that none was kept; at an installation, and for a build found up to date.
scenario_signed_record_unflushed() {
  local signed=${1:?usage: signed_record_unflushed SIGNED_UPDATER KEY}
  local key=${2:?usage: signed_record_unflushed SIGNED_UPDATER KEY}
  local id old new c
  id=$(bash "$here/../support/minisign_key_id.sh" "$key.pub") || fail "no key ID in $key.pub"
  make_build "$SANDBOX_DIR/old"
  signed_build "$SANDBOX_DIR/new" "$key"
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new/corvanix_amd64")
  local folder
  folder=$(dirname "$SIGNED_RECORD")
  local unflushed="Warning: the installed build's signed record is in place, but a power loss may undo it (sync $folder: input/output error)"
  UPDATER=$signed
  for c in installing up_to_date; do
    CASE=$c
    reset
    mkdir -p "$folder"
    publish_signature "$SANDBOX_DIR/new/corvanix_amd64.minisig"
    publish "$SANDBOX_DIR/new/corvanix_amd64"
    if [[ $c == installing ]]; then
      install_build "$SANDBOX_DIR/old"
    else
      install_build "$SANDBOX_DIR/new/corvanix_amd64"
    fi
    run_traced_check fsync:error=EIO:when=1 "$folder"
    if [[ $c == installing ]]; then
      expect_log "${START[@]}" "Update detected! Local hash: $old, Remote hash: $new" \
        "The installed build has no signed record (open $SIGNED_RECORD: no such file or directory): the new build is judged by its own signature" \
        "Signature verified: key $id, $(shown_signing "$SANDBOX_DIR/new/corvanix_amd64.minisig")" \
        "Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN" \
        "$unflushed" "Starting service: $A" "Starting service: $B" "${END[@]}"
    else
      expect_log "${START[@]}" "Local binary is already up to date. No action needed." \
        "Kept a signed record of the installed build: key $id, $(shown_signing "$SANDBOX_DIR/new/corvanix_amd64.minisig")" \
        "$unflushed" "${END[@]}"
    fi
    expect_same "$BIN" "$SANDBOX_DIR/new/corvanix_amd64"
    expect_record "$SIGNED_RECORD" "$SANDBOX_DIR/new/corvanix_amd64" \
      "$SANDBOX_DIR/new/corvanix_amd64.minisig"
    expect_gone "$SIGNED_RECORD.tmp"
  done
  CASE=""
  rm -f "$PUB.minisig"
}
