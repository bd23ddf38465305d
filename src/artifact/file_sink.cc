#include "artifact/file_sink.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "settings.h"

namespace corvanix {

namespace {
// Copied from the installed file: large enough that a read costs little against hashing it.
constexpr size_t kReadBack = size_t{256} * 1024;

Error requestError(const std::string& url, const std::string& cause) {
  return Error::withText("Get \"" + url + "\": " + cause);
}
}  // namespace

std::uint64_t freeSpaceReserve(std::uint64_t fileSystemSize) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024;
  // In two parts, so that no size overflows the product.
  const std::uint64_t share = fileSystemSize / 100 * settings::kFreeSpaceReservePercent +
                              fileSystemSize % 100 * settings::kFreeSpaceReservePercent / 100;
  if (share >= settings::kFreeSpaceReserveCap) return settings::kFreeSpaceReserveCap;
  const std::uint64_t unit = share >= kMiB ? kMiB : kKiB;
  return share / unit * unit;
}

std::uint64_t roomAboveReserve(std::uint64_t fileSystemSize, std::uint64_t available) {
  // ramfs and an unlimited tmpfs report 0 blocks and 0 free: a reserve of their size would
  // refuse the first byte, and only memory bounds them.
  if (fileSystemSize == 0) return UINT64_MAX;
  const std::uint64_t reserve = freeSpaceReserve(fileSystemSize);
  return available > reserve ? available - reserve : 0;
}

std::string reserveText(std::uint64_t reserve) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024;
  if (reserve >= kMiB) return std::to_string(reserve / kMiB) + " MiB";
  return std::to_string(reserve / kKiB) + " KiB";
}

Error FileSink::begin(std::optional<std::uint64_t> announcedLength) {
  // An earlier file goes too: kept, it would hold the space that this refusal protects.
  if (announcedLength && *announcedLength > maxSize_) return refuse(tooLarge());
  auto result = openOwnTemporary(path_, O_RDWR, settings::kTemporaryDownloadMode);
  if (result.error) return result.error;
  // A file left by an earlier run keeps its old mode through O_TRUNC.
  if (Error e = chmodFd(result.value.get(), path_, settings::kTemporaryDownloadMode)) return e;
  file_ = std::move(result.value);
  // After the truncation, which gave back what an earlier download held.
  if (Error e = checkFreeSpace(announcedLength.value_or(0))) return e;
  if (!compared_) return Error();
  if (withPath_.empty() || !installed_.open(withPath_, announcedLength)) return differsAfter(0);
  return Error();
}

Error FileSink::write(const char* data, size_t size) {
  if (size > maxSize_ - arrived_) return refuse(tooLarge());
  // Asked again not for every piece, which would cost about as much as writing it, but
  // before a write that would use up what was left above the reserve at the last asking,
  // and at least every kFreeSpaceRecheck bytes, as other programs fill the disk too. Bytes
  // not written yet count as written: at the first difference they are.
  if (size > unchecked_ || sinceChecked_ + size > settings::kFreeSpaceRecheck) {
    if (Error e = checkFreeSpace(size)) return e;
  }
  const std::uint64_t at = arrived_;
  unchecked_ -= size;
  sinceChecked_ += size;
  arrived_ += size;
  if (installed_.comparing()) {
    if (installed_.agrees(data, size)) return sha_.update(data, size);
    if (Error e = differsAfter(at)) return e;
  }
  if (Error e = put(data, size)) return e;
  if (Error e = sha_.update(data, size)) return e;
  if (digest_) return digest_->update(data, size);
  return Error();
}

Error FileSink::finishComparison(Comparison& out) {
  out.same = false;
  out.digest.reset();
  if (!compared_) return Error::withText("compare: no comparison was asked for this download");
  if (installed_.comparing()) {
    if (installed_.endsHereUnchanged()) {
      installed_.stop();
      out.same = true;
      return Error();
    }
    // Every byte agreed, but the file went on, or was replaced or written meanwhile: the bytes
    // are still to be proven and written.
    if (Error e = differsAfter(arrived_)) return e;
  }
  if (!digestWanted_) return Error();
  if (!digest_) digest_.emplace();  // no body began: the digest of nothing
  auto digest = digest_->finish();
  if (digest.error) return digest.error;
  out.digest = digest.value;
  return Error();
}

Error FileSink::differsAfter(std::uint64_t agreed) {
  if (digestWanted_) digest_.emplace();
  Error e = copyAgreed(agreed);
  installed_.stop();
  return e;
}

Error FileSink::copyAgreed(std::uint64_t agreed) {
  if (agreed == 0) return Error();
  // What arrived up to here; the piece that differs is not given to the digest yet.
  auto arrived = sha_.soFar();
  if (arrived.error) return arrived.error;
  Sha256 copied;
  std::vector<unsigned char> buffer(std::min<std::uint64_t>(kReadBack, agreed));
  for (std::uint64_t at = 0; at < agreed;) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kReadBack, agreed - at));
    auto got = installed_.readAt(buffer.data(), want, at);
    if (got.error || got.value == 0) {
      copyFailed_ = true;
      if (got.error) return got.error;
      return Error::withText("copy " + withPath_ + ": it ended before the bytes that agreed");
    }
    if (Error e = copied.update(buffer.data(), got.value)) return e;
    if (Error e = put(buffer.data(), got.value)) return e;
    if (digest_) {
      if (Error e = digest_->update(buffer.data(), got.value)) return e;
    }
    at += got.value;
  }
  auto sum = copied.finish();
  if (sum.error) return sum.error;
  // The comparison saw the file's bytes then; the copy reads them now. In between, the file
  // may have been written in place, which its times need not show.
  if (sum.value != arrived.value) {
    copyFailed_ = true;
    return Error::withText("copy " + withPath_ +
                           ": its bytes changed after they were compared with the download");
  }
  return Error();
}

Error FileSink::put(const void* data, size_t size) {
  if (Error e = writeAll(file_.get(), data, size, path_)) return e;
  inFile_ += size;
  return writeBehind();
}

Error FileSink::writeBehind() {
  auto range = [&](std::uint64_t from, unsigned int flags) -> Error {
    int rc;
    do {
      rc = ::sync_file_range(file_.get(), static_cast<off64_t>(from),
                             static_cast<off64_t>(kWriteBehindRange), flags);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Error();
    // A file system that takes no such hint: the fsync before the installation does it all.
    if (errno == EINVAL || errno == ESPIPE || errno == EOPNOTSUPP || errno == ENOSYS) {
      writingBehind_ = false;
      return Error();
    }
    return fileError("write", path_, errno);
  };
  while (writingBehind_ && inFile_ - behindStarted_ >= kWriteBehindRange) {
    if (Error e = range(behindStarted_, SYNC_FILE_RANGE_WRITE)) return e;
    behindStarted_ += kWriteBehindRange;
    while (writingBehind_ &&
           behindStarted_ - behindDone_ > kWriteBehindRanges * kWriteBehindRange) {
      if (Error e = range(behindDone_, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                           SYNC_FILE_RANGE_WAIT_AFTER)) {
        return e;
      }
      behindDone_ += kWriteBehindRange;
    }
  }
  return Error();
}

Error FileSink::tooLarge() const {
  return requestError(url_, "the build is larger than the limit of " + std::to_string(maxSize_) +
                                " bytes (UPDATER_MAX_ARTIFACT_SIZE)");
}

Error FileSink::checkFreeSpace(std::uint64_t more) {
  auto space = fileSystemSpace(file_.get(), path_);
  if (space.error) return space.error;
  const std::uint64_t room = roomAboveReserve(space.value.size, space.value.available);
  if (room >= more) {
    unchecked_ = room;
    sinceChecked_ = 0;
    return Error();
  }
  return refuse(requestError(url_, "the build would leave less than " +
                                       reserveText(freeSpaceReserve(space.value.size)) +
                                       " free on " + directoryOf(path_)));
}

Error FileSink::refuse(Error e) {
  file_.reset();
  (void)removeFile(path_);
  return e;
}

}  // namespace corvanix
