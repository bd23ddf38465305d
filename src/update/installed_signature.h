#pragma once

// The signature of the build installed last, kept beside the state of the updater so that a
// build signed before it is never installed over it.
//
// The record binds it to the file it was verified for, so that it can be checked again
// without reading that file: a first line "corvanix-updater installed build record", then
// "sha256 <64 hex digits>" (the file's fingerprint), "blake2b512 <128 hex digits>" (the
// digest its signature signs), each with a line feed, then the .minisig text as fetched.
// A record written before it had these lines is the bare .minisig ("legacy").

#include <string>
#include <string_view>

#include "artifact/hash.h"
#include "errors.h"

namespace corvanix {

struct InstalledRecord {
  bool legacy = false;    // a bare .minisig: no fingerprint, no prehash
  std::string sha256;     // of the file the signature was verified for
  Digest512 prehash{};    // that file's BLAKE2b-512
  std::string signature;  // the .minisig text
};

// The record's text for a signature verified over the file of `sha256` and `prehash`.
std::string formatInstalledRecord(const std::string& sha256, const Digest512& prehash,
                                  std::string_view signature);

// The record in `text`; one without the first line is a legacy record. Error: "malformed
// record: <what>" for a first line followed by anything but the two digests.
Result<InstalledRecord> parseInstalledRecord(std::string_view text);

// How writeInstalledSignature ended.
struct [[nodiscard]] RecordWrite {
  // No record was put in place: the error of the file call that failed.
  Error error;
  // The record is in place, but its folder could not be flushed, so a power loss may still
  // take it back: the error of that flush.
  Error unflushed;
};

// Keeps `signature` at `path`: written to "<path>.tmp" (anything but a regular file there is
// replaced), flushed, renamed over `path`, and the folder flushed; the folder is made (0700)
// when missing.
RecordWrite writeInstalledSignature(const std::string& path, std::string_view signature);

// The warning for a record put in place whose folder could not be flushed.
std::string unflushedRecordWarning(const Error& unflushed);

// The text kept at `path`, read without blocking on anything that is not a regular file.
// Errors: "open|read <path>: <cause>"; "<path> is larger than <limit> bytes" (no
// record is: a signature file's limit and the record's own lines).
Result<std::string> readInstalledSignature(const std::string& path);

}  // namespace corvanix
