# Builds signed with minisign, end to end on the real binaries in the sandbox. Sourced by
# scenarios.sh, whose helpers and variables it uses.
# shellcheck shell=bash disable=SC2034,SC2153  # its globals are set and read there

# Signs FILE with the secret key KEY.key into FILE.minisig, as a publisher would.
sign_build() { minisign -S -s "$2.key" -m "$1" -t "$3" >/dev/null; }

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
# build KEY signed, and refuses, stopping nothing, one that is unsigned or changed after
# signing. The keyless updater ($UPDATER) asks for no signature even when one is published.
scenario_signed_builds() {
  local signed=${1:?usage: signed_builds SIGNED_UPDATER KEY} key=${2:?usage: signed_builds SIGNED_UPDATER KEY}
  local id old new tampered
  id=$(bash "$here/../support/minisign_key_id.sh" "$key.pub") || fail "no key ID in $key.pub"
  make_build "$SANDBOX_DIR/old"
  make_build "$SANDBOX_DIR/new"
  sign_build "$SANDBOX_DIR/new" "$key" "corvanix new, signed"
  cp "$SANDBOX_DIR/new" "$SANDBOX_DIR/tampered"
  flip_byte "$SANDBOX_DIR/tampered"
  old=$(sha "$SANDBOX_DIR/old")
  new=$(sha "$SANDBOX_DIR/new")
  tampered=$(sha "$SANDBOX_DIR/tampered")
  [[ "$tampered" != "$new" ]] || fail "the tampered build is the signed one"
  local updated=("Stopping service: $A" "Stopping service: $B" "Binary updated successfully at $BIN"
    "Starting service: $A" "Starting service: $B")

  CASE=no_keys
  reset
  echo "not a signature" >"$PUB.minisig"
  install_build "$SANDBOX_DIR/old"
  publish "$SANDBOX_DIR/new"
  run_checks pipe 1
  expect_log "${START[@]}" "Update detected! Local hash: $old, Remote hash: $new" "${updated[@]}" \
    "${END[@]}"
  expect_same "$BIN" "$SANDBOX_DIR/new"
  expect_request_paths corvanix_amd64

  UPDATER=$signed
  CASE=signed
  reset
  install_build "$SANDBOX_DIR/old"
  publish_signature "$SANDBOX_DIR/new.minisig"
  publish "$SANDBOX_DIR/new"
  run_checks pipe 1
  expect_log "${START[@]}" "Update detected! Local hash: $old, Remote hash: $new" \
    "Signature verified: key $id, corvanix new, signed" "${updated[@]}" "${END[@]}"
  expect_same "$BIN" "$SANDBOX_DIR/new"
  expect_gone "$TMP"
  expect_request_paths corvanix_amd64 corvanix_amd64.minisig

  local c expected remote
  for c in unsigned tampered; do
    CASE=$c
    reset
    rm -f "$PUB.minisig"
    install_build "$SANDBOX_DIR/old"
    touch -d '2020-01-01 00:00:00' "$BIN"
    case $c in
      unsigned)
        publish "$SANDBOX_DIR/new"
        remote=$new expected="Error downloading signature: bad status: 404 Not Found"
        ;;
      tampered)
        # The publisher's signature, beside a build someone changed afterwards.
        publish_signature "$SANDBOX_DIR/new.minisig"
        publish "$SANDBOX_DIR/tampered"
        remote=$tampered
        expected="Error verifying signature: $TMP does not match the signature of key $id"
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
  done
  rm -f "$PUB.minisig"
}
