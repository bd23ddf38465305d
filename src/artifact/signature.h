#pragma once

// minisign signatures: a build is trusted when one of the built-in public keys signed it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/hash.h"
#include "errors.h"

namespace corvanix {

using KeyId = std::array<unsigned char, 8>;

// A minisign public key, from the base64 line of a minisign.pub file (it starts "RW").
struct PublicKey {
  KeyId id{};
  std::array<unsigned char, 32> key{};
};

// Parses one public key. Error: "malformed public key" (not 42 bytes of strict base64) or
// "not an Ed25519 public key".
Result<PublicKey> parsePublicKey(std::string_view base64);

// Parses a list of public keys separated by spaces. Error: "trusted key <n>: <cause>", n
// counted from 1.
Result<std::vector<PublicKey>> parseTrustedKeys(std::string_view list);

// The four lines of a .minisig file, decoded; nothing is verified yet.
struct SignatureFile {
  std::array<unsigned char, 2> algorithm{};  // "ED": Ed25519 of the BLAKE2b-512 digest
  KeyId keyId{};
  std::array<unsigned char, 64> signature{};
  std::string trustedComment;  // as signed, without its "trusted comment: " prefix
  std::array<unsigned char, 64> globalSignature{};  // over `signature` then `trustedComment`
};

// Parses a .minisig file's text (no I/O, any bytes accepted), refusing for its shape exactly
// what `minisign -V` refuses: each line counts up to its first CR or LF (so CR CR LF ends one
// too); each of the first three must end in an LF within the bytes minisign reads for it and
// hold no NUL; of the fourth only its first 89 bytes are read, up to a CR, LF or NUL, and
// nothing after it counts. Error: "malformed signature file: <what>" naming the first line
// that is wrong.
Result<SignatureFile> parseSignatureFile(std::string_view text);

// The key ID as minisign shows it: the ID read as a little-endian 64-bit number, in uppercase
// hex without leading zeros.
std::string keyIdText(const KeyId& id);

struct VerifiedSignature {
  std::string keyId;           // keyIdText of the key that signed
  std::string trustedComment;  // as signed: raw bytes from outside, not fit for a log as is
};

// Checks that the file at `path` carries a valid signature `signatureFile` by one of
// `trustedKeys` (a parseTrustedKeys list): the prehashed algorithm, a trusted key ID, the
// file's BLAKE2b-512 digest (streamed from disk) signed, and the trusted comment signed.
// Errors: those of parseTrustedKeys and parseSignatureFile; "legacy signature (algorithm Ed)
// refused: sign with a prehashed signature"; "unknown signature algorithm"; "key <ID> is not
// trusted"; "open|read <path>: <cause>"; "<path> does not match the signature of key <ID>";
// "trusted comment does not match the signature of key <ID>".
Result<VerifiedSignature> verifyFileSignature(const std::string& path,
                                              std::string_view signatureFile,
                                              std::string_view trustedKeys);

// As verifyFileSignature, over `prehash`, the BLAKE2b-512 of the file called `name` in the
// errors, already computed: nothing is read. Error for the digest: "<name> does not match the
// signature of key <ID>".
Result<VerifiedSignature> verifyPrehashedSignature(const Digest512& prehash,
                                                   const std::string& name,
                                                   std::string_view signatureFile,
                                                   std::string_view trustedKeys);

// The fields of minisign's default trusted comment, which `minisign -S` writes without -t:
// "timestamp:<decimal seconds>\tfile:<name>\thashed". Other tab-separated fields are ignored.
struct SignedFileFields {
  int64_t timestamp = 0;  // when it was signed, in seconds since 1970 (UTC)
  std::string file;       // the signed file's name: raw bytes from outside
  // The comment's other fields, tab-separated, in order, without minisign's own "hashed":
  // raw bytes from outside, often empty.
  std::string other;
};

// Reads those fields from a verified trusted comment. Errors: "trusted comment has no
// timestamp and file fields: sign with minisign's default trusted comment (no -t)" when
// either is missing; "trusted comment has a malformed timestamp or file field: <same advice>"
// when one is repeated, the timestamp is not a decimal number that fits, or the name is
// empty.
Result<SignedFileFields> parseSignedFileFields(std::string_view trustedComment);

// A signing time for a person: "YYYY-MM-DD HH:MM:SS UTC".
std::string utcTimeText(int64_t seconds);

// The fields for a log line: "signed <utcTimeText> for <file>", then ", comment: <other>"
// when there is other text; each piece from outside through printableText().
std::string signedFileText(const SignedFileFields& fields);

}  // namespace corvanix
