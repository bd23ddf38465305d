#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A BLAKE2b-512 digest: what a prehashed minisign signature signs.
using Digest512 = std::array<unsigned char, 64>;

// BLAKE2b-512 over bytes given in pieces, in order, in the caller's thread.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  // Error: "blake2b512: <cause>"; after one, finish() fails too.
  Error update(const void* data, size_t size);
  // The digest of everything given. Call once.
  Result<Digest512> finish();
  // Set when the digest could not be initialised, or an update failed.
  const Error& error() const { return error_; }

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  Error error_;
};

// BLAKE2b-512 over bytes given in pieces, in order, on a thread of its own that runs one piece
// behind the caller, the bytes gathered into pieces of at least 256 KiB (all but the last): on
// a second core it costs the caller a copy of the bytes. Where no thread can be started, each
// piece is hashed in the caller's thread instead. The thread blocks every signal.
class Blake2b512Behind {
 public:
  Blake2b512Behind();
  ~Blake2b512Behind();
  Blake2b512Behind(const Blake2b512Behind&) = delete;
  Blake2b512Behind& operator=(const Blake2b512Behind&) = delete;

  // Waits for the piece before to be hashed, then hands this one over. Error: "blake2b512:
  // <cause>"; after one, finish() fails too.
  Error update(const void* data, size_t size);
  // The digest of everything given. Call once.
  Result<Digest512> finish();

 private:
  // Waits for the piece before to be hashed, then gives the hashing thread what is gathered.
  Error handOver();
  void run();

  Blake2b512 digest_;  // the hashing thread's alone while it runs
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<unsigned char> filling_;  // gathered from update(), the caller's alone
  std::vector<unsigned char> piece_;    // the hashing thread's alone while `pending_`
  bool pending_ = false;
  bool stopping_ = false;
  Error error_;
  std::thread thread_;
};

// The SHA-256 of the file's whole content as 64 lowercase hex digits, read in pieces.
// On failure the text is empty and the error is "open|read <path>: <cause>". Anything but a
// regular file (a FIFO, a device, a link to one) fails at once: "open <path>: not a regular
// file".
Result<std::string> getHash(const std::string& path);

// The BLAKE2b-512 of the file's whole content, read in pieces, in the caller's thread. Errors
// as getHash, and "blake2b512: <cause>".
Result<Digest512> getPrehash(const std::string& path);

}  // namespace corvanix
