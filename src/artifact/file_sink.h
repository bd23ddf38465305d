#pragma once

// The file a downloaded build is written to, as its bytes arrive: bounded in size, never
// taking its file system below a reserve, fingerprinted and compared with the installed build
// on the way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "artifact/comparison.h"
#include "artifact/file_comparer.h"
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

// The file is created only once a 200 response's body begins, so a failed request leaves any
// earlier file as it was; a build refused for its size or for the free space leaves none. Errors
// are those downloadFile documents for the file. With a `comparison`, the bytes are compared
// with the file at its `withPath` as they are written (FileComparer), and finishComparison()
// gives what Comparison describes: the digest, when wanted, is computed from the very bytes
// written, but not while they agree with that file; at the first difference (or when the
// comparison does not count at the end) it catches up over the bytes already written, read back
// from the download's own file. That read-back happens only when the two agreed for a while:
// not when a length was announced that is not the installed file's, nor when they differ from
// the first piece, as different builds almost always do.
class FileSink : public BodySink {
 public:
  FileSink(const std::string& url, const std::string& path, std::uint64_t maxSize,
           const Comparison* comparison = nullptr)
      : url_(url), path_(path), maxSize_(maxSize) {
    if (comparison != nullptr) {
      compared_ = true;
      withPath_ = comparison->withPath;
      digestWanted_ = comparison->digestWanted;
    }
  }
  Error begin(std::optional<std::uint64_t> announcedLength) override;
  Error write(const char* data, size_t size) override;
  // The SHA-256 of the bytes written, as 64 lowercase hex digits. Call once, at the end.
  Result<std::string> fingerprint() { return sha_.finish(); }
  // Sets `out.same` and `out.digest` as Comparison describes, when one was given at
  // construction. Call once, at the end. Errors (only with the digest wanted): "blake2b512:
  // <cause>", "read <path>: <cause>".
  Error finishComparison(Comparison& out);

 private:
  Error tooLarge() const;
  // Fails, removing the file, when writing `more` bytes would take its file system below the
  // reserve.
  Error checkFreeSpace(std::uint64_t more);
  // Kept, the partial file would take the space again at the next attempt, which fails
  // again the same way. A failure to remove it leaves it for that attempt to truncate.
  Error refuse(Error e);
  // The bytes part from the installed file's after the first `agreed`: the digest, if wanted,
  // starts over them.
  Error differsAfter(std::uint64_t agreed);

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
  bool compared_ = false;
  std::string withPath_;
  bool digestWanted_ = false;
  FileComparer installed_;
  std::optional<Blake2b512Behind> digest_;
};

}  // namespace corvanix
