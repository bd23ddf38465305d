#pragma once

#include <optional>
#include <string>
#include <utility>

#include "artifact/hash.h"

namespace corvanix {

// What a download is compared with as its bytes arrive, and what it learns there: whether they
// are the installed build's, and, when asked for, their BLAKE2b-512 (what a prehashed minisign
// signature signs), which an up-to-date build never needs and so never computes.
struct Comparison {
  Comparison(std::string with, bool wantDigest)
      : withPath(std::move(with)), digestWanted(wantDigest) {}

  std::string withPath;  // the installed build; empty: compared with nothing
  bool digestWanted;
  // Set at the end. `same`: the bytes are the file's at `withPath`, which that path still names,
  // unchanged since it was opened. `digest`: when wanted and not the same.
  bool same = false;
  std::optional<Digest512> digest;
  // Set when the download failed because the bytes that agreed could not be copied from the
  // file at `withPath` as they arrived: read, or proven the same. Made again without the
  // comparison, it writes every byte as it arrives.
  bool copyFailed = false;
};

}  // namespace corvanix
