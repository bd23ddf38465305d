#pragma once

// The file a downloaded build is written to, as its bytes arrive: bounded in size, never
// taking its file system below a reserve, and fingerprinted on the way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "artifact/hash.h"
#include "errors.h"
#include "posix/file.h"

namespace corvanix {

// The free space a download leaves on a file system of `fileSystemSize` bytes:
// kFreeSpaceReservePercent of it, at most kFreeSpaceReserveCap; rounded down to whole MiB,
// or to whole KiB when under 1 MiB, so that an error can name it exactly.
std::uint64_t freeSpaceReserve(std::uint64_t fileSystemSize);

// What may be written on a file system of `fileSystemSize` bytes with `available` free before
// it is below freeSpaceReserve(): 0 when it is already. A file system that reports no size
// (ramfs, a tmpfs of size=0) has no reserve, and no bound: UINT64_MAX.
std::uint64_t roomAboveReserve(std::uint64_t fileSystemSize, std::uint64_t available);

// "256 MiB", "204 KiB": a reserve as freeSpaceReserve() rounds it.
std::string reserveText(std::uint64_t reserve);

// Where a 200 response's body goes. begin() runs once, when the body starts (or, for an
// empty body, when the transfer ends), with the length the response announced, if any;
// write() takes each piece. An error stops the transfer and is returned as it is.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Error begin(std::optional<std::uint64_t> announcedLength) = 0;
  virtual Error write(const char* data, size_t size) = 0;
};

// What a download for a build with trusted keys computes beside its fingerprint: the bytes'
// BLAKE2b-512, which a prehashed minisign signature signs. An up-to-date build needs none, so
// while the body agrees byte for byte with the file at `unlessSameAs` (the installed build) no
// digest is computed; at the first difference it catches up over the bytes already written,
// read back from the download's own file (none when the two differ in length or from the first
// piece, as different builds almost always do).
struct Prehash {
  std::string unlessSameAs;  // empty: the digest is always computed
  // Set at the end: the body equals that file, and `digest` was not computed.
  bool same = false;
  Digest512 digest{};
};

// The file is created only once a 200 response's body begins, so a failed request leaves any
// earlier file as it was; a build refused for its size or for the free space leaves none. Errors
// are those downloadFile documents for the file. With `prehash`, finishPrehash() gives what
// Prehash describes, computed from the very bytes written; the file at `unlessSameAs` only
// decides whether it is computed, so one that cannot be read or changes meanwhile just means
// it is.
class FileSink : public BodySink {
 public:
  FileSink(const std::string& url, const std::string& path, std::uint64_t maxSize,
           const Prehash* prehash = nullptr)
      : url_(url), path_(path), maxSize_(maxSize) {
    if (prehash != nullptr) {
      prehashWanted_ = true;
      sameAsPath_ = prehash->unlessSameAs;
    }
  }
  Error begin(std::optional<std::uint64_t> announcedLength) override;
  Error write(const char* data, size_t size) override;
  // The SHA-256 of the bytes written, as 64 lowercase hex digits. Call once, at the end.
  Result<std::string> fingerprint() { return sha_.finish(); }
  // Sets `out.same` and `out.digest` as Prehash describes, when asked for at construction.
  // Call once, at the end. Errors: "blake2b512: <cause>", "read <path>: <cause>".
  Error finishPrehash(Prehash& out);

 private:
  Error tooLarge() const;
  // Fails, removing the file, when writing `more` bytes would take its file system below the
  // reserve.
  Error checkFreeSpace(std::uint64_t more);
  // Kept, the partial file would take the space again at the next attempt, which fails
  // again the same way. A failure to remove it leaves it for that attempt to truncate.
  Error refuse(Error e);
  // Whether `data` is the next `size` bytes of the file at sameAsPath_; false once it is not.
  bool agreesWithSameAs(const char* data, size_t size);
  // Whether that file ends where the body did.
  bool sameAsEnds();
  // Starts the digest, over the first `agreed` bytes of the file written.
  Error startPrehash(std::uint64_t agreed);

  const std::string& url_;
  const std::string& path_;
  std::uint64_t maxSize_;
  std::uint64_t written_ = 0;
  // What may still be written above the reserve, as of the last asking, and what has been
  // since.
  std::uint64_t unchecked_ = 0;
  std::uint64_t sinceChecked_ = 0;
  UniqueFd file_;
  Sha256 sha_;
  bool prehashWanted_ = false;
  std::string sameAsPath_;
  // Open while every byte so far agreed with it; read ahead into buffer_.
  UniqueFd sameAs_;
  std::vector<unsigned char> buffer_;
  size_t bufferedAt_ = 0, buffered_ = 0;
  std::optional<Blake2b512Behind> prehash_;
};

}  // namespace corvanix
