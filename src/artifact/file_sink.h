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
// are those downloadFile documents for the file. The SHA-256 of the bytes that arrived is
// computed on a thread of its own (Sha256Behind).
//
// With a `comparison`, the bytes are compared with the file at its `withPath` as they arrive
// (FileComparer), and nothing is written while they agree: an up-to-date build leaves the file
// empty. At the first difference, or at the end when the comparison does not count, the bytes
// that agreed are copied into the file from the installed file the comparer holds open, and
// proven to be the ones that arrived: their SHA-256 as copied must be that of the bytes that
// arrived up to there. If it is not (the installed file was written meanwhile), or they can't
// be read, the download fails and copyFailed() tells why it did, so whatever the file holds
// then is never taken for the build. A download that fails while its bytes still agree leaves the
// file as written so far: nothing of the installed file is copied for it. The size limit and
// the free-space reserve count every byte that arrived, written or not yet.
// finishComparison() gives what Comparison describes: the digest, when wanted, starts at the
// first difference and covers the bytes that agreed as they are copied, so it is never
// computed for an up-to-date build.
//
// The bytes written are written behind: the write-back of each completed range of
// kWriteBehindRange bytes is started as soon as it is complete, and the write continues only
// while no more than kWriteBehindRanges such ranges are still on their way to storage. So no
// download holds more than about (kWriteBehindRanges + 1) ranges dirty in the page cache, and
// the fsync before the build is installed finds little left to do.
class FileSink : public BodySink {
 public:
  static constexpr std::uint64_t kWriteBehindRange = std::uint64_t{8} << 20;
  static constexpr std::uint64_t kWriteBehindRanges = 3;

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
  // The SHA-256 of the bytes that arrived, as 64 lowercase hex digits. Call once, at the end,
  // after finishComparison() when there is a comparison.
  Result<std::string> fingerprint() { return sha_.finish(); }
  // Sets `out.same` and `out.digest` as Comparison describes, when one was given at
  // construction; copies the bytes that agreed into the file unless they are the same. Call
  // once, at the end. Errors: those of the copy (see copyFailed()), the file's "write <path>:
  // <cause>", and (only with the digest wanted) "blake2b512: <cause>".
  Error finishComparison(Comparison& out);
  // Whether the last error came from copying the bytes that agreed out of the installed file:
  // "read <installed>: <cause>", or "copy <installed>: <cause>" when what was copied is not
  // what arrived. A download made again without the comparison may succeed where it failed.
  bool copyFailed() const { return copyFailed_; }

 private:
  Error tooLarge() const;
  // Fails, removing the file, when writing `more` bytes would take its file system below the
  // reserve.
  Error checkFreeSpace(std::uint64_t more);
  // Kept, the partial file would take the space again at the next attempt, which fails
  // again the same way. A failure to remove it leaves it for that attempt to truncate.
  Error refuse(Error e);
  // The bytes part from the installed file's after the first `agreed`: those are copied into
  // the file from it, and the digest, if wanted, starts over them.
  Error differsAfter(std::uint64_t agreed);
  // Copies the first `agreed` bytes of the installed file into the file, proven to be the ones
  // that arrived.
  Error copyAgreed(std::uint64_t agreed);
  // Writes to the file, and writes behind.
  Error put(const void* data, size_t size);
  Error writeBehind();

  const std::string& url_;
  const std::string& path_;
  std::uint64_t maxSize_;
  std::uint64_t arrived_ = 0;
  // What may still be written above the reserve, as of the last asking, and what has arrived
  // since.
  std::uint64_t unchecked_ = 0;
  std::uint64_t sinceChecked_ = 0;
  UniqueFd file_;
  // Bytes in the file; its write-back started up to `behindStarted_`, waited for up to
  // `behindDone_`; false once the file is found not to take it.
  std::uint64_t inFile_ = 0;
  std::uint64_t behindStarted_ = 0;
  std::uint64_t behindDone_ = 0;
  bool writingBehind_ = true;
  Sha256Behind sha_;
  bool compared_ = false;
  std::string withPath_;
  bool digestWanted_ = false;
  FileComparer installed_;
  std::optional<Blake2b512Behind> digest_;
  bool copyFailed_ = false;
};

}  // namespace corvanix
