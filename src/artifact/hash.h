#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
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
  // The digest of everything given so far, as finish() would give it; more may be given after.
  Result<std::string> peek() const;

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

// Bytes given in pieces, passed in order to an update function on a thread of its own that
// runs one piece behind the caller, the bytes gathered into pieces of at least 256 KiB (all but
// the last): on a second core it costs the caller a copy of the bytes, and it holds two such
// pieces at most. The thread is started with every signal blocked, so that a signal meant for
// the process (a stop request held in a window, a broken pipe) is never taken by it; and it is
// always joined, at finish() or at the latest in the destructor. Where no thread can be started,
// each piece is passed in the caller's thread instead.
class HashingThread {
 public:
  using Update = std::function<Error(const unsigned char*, size_t)>;
  explicit HashingThread(Update update);
  ~HashingThread();
  HashingThread(const HashingThread&) = delete;
  HashingThread& operator=(const HashingThread&) = delete;

  // Waits for the piece before to be passed on, when one is full, then hands this one over.
  // Returns the first error of the update function; after one, every call returns it.
  Error update(const void* data, size_t size);
  // Waits until every byte given so far has been passed on; until the next update(), the thread
  // then touches nothing, so the caller may read what the update function fills.
  Error settle();
  // settle(), and the thread is joined. Call once, last.
  Error finish();

 private:
  // Waits for the piece before to be passed on, then gives the thread what is gathered.
  Error handOver();
  void run();

  Update update_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<unsigned char> filling_;  // gathered from update(), the caller's alone
  std::vector<unsigned char> piece_;    // the thread's alone while `pending_`
  bool pending_ = false;
  bool stopping_ = false;
  Error error_;
  std::thread thread_;
};

// SHA-256 over bytes given in pieces, in order, on a HashingThread.
class Sha256Behind {
 public:
  Sha256Behind() = default;
  Error update(const void* data, size_t size) { return thread_.update(data, size); }
  // The digest of everything given so far, as 64 lowercase hex digits; more may follow.
  Result<std::string> soFar();
  // The digest of everything given. Call once, last.
  Result<std::string> finish();

 private:
  Sha256 digest_;  // the thread's alone while it runs; declared first, so it outlives the thread
  HashingThread thread_{
      [this](const unsigned char* data, size_t size) { return digest_.update(data, size); }};
};

// BLAKE2b-512 over bytes given in pieces, in order, on a HashingThread.
class Blake2b512Behind {
 public:
  Blake2b512Behind() = default;
  // Error: "blake2b512: <cause>"; after one, finish() fails too.
  Error update(const void* data, size_t size) { return thread_.update(data, size); }
  // The digest of everything given. Call once.
  Result<Digest512> finish();

 private:
  Blake2b512 digest_;  // the thread's alone while it runs
  HashingThread thread_{
      [this](const unsigned char* data, size_t size) { return digest_.update(data, size); }};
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
