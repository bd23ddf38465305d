#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "errors.h"

namespace corvanix {

// SHA-256 over bytes given in pieces, in order.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Error: "sha256: <cause>"; after one, finish() fails too.
  Error update(const void* data, size_t size);
  // The digest of everything given, as 64 lowercase hex digits. Call once.
  Result<std::string> finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  Error error_;
};

// The SHA-256 of the file's whole content as 64 lowercase hex digits, read in pieces.
// On failure the text is empty and the error is "open|read <path>: <cause>". Anything but a
// regular file (a FIFO, a device, a link to one) fails at once: "open <path>: not a regular
// file".
Result<std::string> getHash(const std::string& path);

}  // namespace corvanix
