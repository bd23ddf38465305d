#pragma once

// Keys and signatures made by the real minisign tool, so the verifier is checked against the
// reference signer and never against our own idea of the format.

#include <optional>
#include <string>

namespace corvanix::testing {

struct MinisignKey {
  std::string publicKey;   // the base64 line of the .pub file
  std::string id;          // the key ID from the .pub file's comment, as minisign prints it
  std::string secretFile;  // no password
};

// `minisign -G -W` into DIR/NAME.pub and DIR/NAME.key. Throws when minisign fails.
MinisignKey makeMinisignKey(const std::string& dir, const std::string& name);

// `minisign -S` of `file` into `signatureFile` with `trustedComment` (-t), or without one,
// minisign's default "timestamp:<now>\tfile:<file's name>\thashed"; a legacy (non-prehashed)
// signature when `legacy`. Throws when minisign fails.
void minisignSign(const MinisignKey& key, const std::string& file, const std::string& signatureFile,
                  const std::optional<std::string>& trustedComment, bool legacy = false);

// The timestamp field of the trusted comment of the signature file at `signatureFile`. Throws
// when it has none.
long long signedTimestamp(const std::string& signatureFile);

// Returns once the clock's second is past `seconds`, so that what minisign signs next carries
// a later timestamp.
void waitPastSecond(long long seconds);

struct MinisignVerdict {
  bool accepted = false;
  std::string output;  // what it printed, standard error included
};

// `minisign -V -q` of `file` against `signatureFile` with the public key of `key`. Throws when
// minisign can't be run.
MinisignVerdict minisignVerify(const MinisignKey& key, const std::string& file,
                               const std::string& signatureFile);

}  // namespace corvanix::testing
