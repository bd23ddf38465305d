/*
 * Computes SHA-256 and BLAKE2b-512 with OpenSSL's EVP digests, over bytes in memory, over a whole
 * file, or on a second thread while the caller goes on producing bytes. HashingThread gathers
 * bytes in the caller's buffer, swaps it with the worker's when full, and lets the worker pass
 * them to the update function it was built with. The Behind classes drain that thread before they
 * read their digest, so the digest is not touched from two threads at once. Errors are kept: after
 * the first one, a digest refuses further work and returns it again.
 */
#include "artifact/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <utility>
#include <vector>

#include "hex.h"
#include "posix/file.h"
#include "posix/stop_requests.h"

namespace corvanix {

namespace {
// Large enough that a read costs little against hashing it, small enough to stay in cache.
constexpr size_t kChunk = size_t{256} * 1024;

// Lets the unique_ptr free the context on every path, including the early error returns of peek().
struct FreeMdContext {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, FreeMdContext>;
}  // namespace

struct Sha256::Context {
  MdContext md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  // The allocation may have failed, so the pointer is tested first; a constructor returns nothing,
  // so the failure waits in error_ for the next call.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1) {
    error_ = Error::withText("sha256: cannot initialise digest");
  }
}

Sha256::~Sha256() = default;

Error Sha256::update(const void* data, size_t size) {
  if (error_) return error_;
  if (EVP_DigestUpdate(ctx_->md.get(), data, size) != 1) {
    error_ = Error::withText("sha256: digest update failed");
  }
  return error_;
}

Result<std::string> Sha256::finish() {
  if (error_) return {"", error_};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_->md.get(), digest, &size) != 1) {
    error_ = Error::withText("sha256: digest final failed");
    return {"", error_};
  }
  return {hexText({digest, size}), Error()};
}

// Finalising ends a context, so a copy is finalised and the original can take more bytes. Being
// const, it returns a failure without keeping it in error_.
Result<std::string> Sha256::peek() const {
  if (error_) return {"", error_};
  MdContext copy{EVP_MD_CTX_new()};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_->md.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &size) != 1) {
    return {"", Error::withText("sha256: digest copy failed")};
  }
  return {hexText({digest, size}), Error()};
}

struct Blake2b512::Context {
  MdContext md{EVP_MD_CTX_new()};
};

Blake2b512::Blake2b512() : ctx_(std::make_unique<Context>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_blake2b512(), nullptr) != 1) {
    error_ = Error::withText("blake2b512: cannot initialise digest");
  }
}

Blake2b512::~Blake2b512() = default;

Error Blake2b512::update(const void* data, size_t size) {
  if (error_) return error_;
  if (EVP_DigestUpdate(ctx_->md.get(), data, size) != 1) {
    error_ = Error::withText("blake2b512: digest update failed");
  }
  return error_;
}

Result<Digest512> Blake2b512::finish() {
  if (error_) return {{}, error_};
  Digest512 digest{};
  unsigned int size = 0;
  // A length other than that of the array is a failure, so a partly filled digest is not returned.
  if (EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), &size) != 1 || size != digest.size()) {
    error_ = Error::withText("blake2b512: digest final failed");
    return {{}, error_};
  }
  return {digest, Error()};
}

HashingThread::HashingThread(Update update) : update_(std::move(update)) {
  try {
    // A signal meant for the process is the main thread's to take: only it knows whether
    // one must wait (an installation under way).
    SignalsBlockedForNewThreads blocked;
    // The thread keeps `this`, so the object must stay at its address while it runs.
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread (a limit on processes): update() passes each piece on in the caller's thread.
  }
}

// Bytes gathered but not handed over are dropped here; only settle() or finish() passes them on.
// After finish() the thread is already joined and nothing is left to do.
HashingThread::~HashingThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, or the worker could test its condition, miss the notification and sleep
    // on while join() waits.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void HashingThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return pending_ || stopping_; });
    // A piece handed over before the stop is still passed on.
    if (!pending_) return;
    // Hashing runs unlocked, so the caller can fill the next piece meanwhile. piece_ stays the
    // worker's until pending_ is cleared, which is why that comes after the update.
    lock.unlock();
    Error e = update_(piece_.data(), piece_.size());
    lock.lock();
    if (e && !error_) error_ = e;
    pending_ = false;
    changed_.notify_all();
  }
}

Error HashingThread::update(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!thread_.joinable()) {
    if (!error_) error_ = update_(bytes, size);
    return error_;
  }
  // Gathered into large pieces: a hand-over per 16 KiB TLS record would cost more in waking
  // the thread than the hashing it moves.
  filling_.insert(filling_.end(), bytes, bytes + size);
  // Pieces are not cut at kChunk: with writes of 16385 bytes, the sixteenth makes 262160, over
  // 262144, and all of it is handed over. An error in the worker therefore shows only at a later
  // hand-over or settle().
  if (filling_.size() < kChunk) return Error();
  return handOver();
}

Error HashingThread::handOver() {
  std::unique_lock lock(mutex_);
  // At most one piece waits for the worker, so a caller faster than the hashing is held here and
  // memory stays bounded.
  changed_.wait(lock, [&] { return !pending_; });
  if (error_) return error_;
  // The swap gives the caller the worker's old buffer, whose capacity clear() keeps for the next
  // piece.
  piece_.swap(filling_);
  filling_.clear();
  pending_ = true;
  lock.unlock();
  changed_.notify_all();
  return Error();
}

// Once this returns, the worker is idle with nothing pending, so the caller may read what it
// updated until the next hand-over.
Error HashingThread::settle() {
  if (!thread_.joinable()) return error_;
  if (!filling_.empty()) {
    if (Error e = handOver()) return e;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !pending_; });
  return error_;
}

Error HashingThread::finish() {
  Error settled = settle();
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Given back now: the process keeps no piece through the pause.
  std::vector<unsigned char>().swap(filling_);
  std::vector<unsigned char>().swap(piece_);
  return settled ? settled : error_;
}

Result<std::string> Sha256Behind::soFar() {
  if (Error e = thread_.settle()) return {"", e};
  return digest_.peek();
}

Result<std::string> Sha256Behind::finish() {
  if (Error e = thread_.finish()) return {"", e};
  return digest_.finish();
}

Result<Digest512> Blake2b512Behind::finish() {
  if (Error e = thread_.finish()) return {{}, e};
  return digest_.finish();
}

namespace {
// Feeds the whole file at `path` to `update`, which returns an Error.
template <typename Update>
Error readWhole(const std::string& path, Update update) {
  auto opened = openRegularFile(path, O_RDONLY);
  if (opened.error) return opened.error;
  const int fd = opened.value.get();
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    auto got = readSome(fd, buffer.data(), buffer.size(), path);
    if (got.error) return got.error;
    // Zero bytes read is the end of the file; an empty file gets here without one update and
    // yields the digest of no bytes.
    if (got.value == 0) return Error();
    if (Error e = update(buffer.data(), got.value)) return e;
  }
}
}  // namespace

Result<std::string> getHash(const std::string& path) {
  Sha256 sha;
  if (Error e =
          readWhole(path, [&](const void* data, size_t size) { return sha.update(data, size); })) {
    return {"", e};
  }
  return sha.finish();
}

Result<Digest512> getPrehash(const std::string& path) {
  Blake2b512 digest;
  if (Error e = readWhole(
          path, [&](const void* data, size_t size) { return digest.update(data, size); })) {
    return {{}, e};
  }
  return digest.finish();
}

}  // namespace corvanix
