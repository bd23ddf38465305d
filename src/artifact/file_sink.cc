#include "artifact/file_sink.h"

#include <fcntl.h>

#include "settings.h"

namespace corvanix {

namespace {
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
  auto result =
      openRegularFile(path_, O_RDWR | O_CREAT | O_TRUNC, settings::kTemporaryDownloadMode);
  if (result.error) return result.error;
  // A file left by an earlier run keeps its old mode through O_TRUNC.
  if (Error e = chmodFd(result.value.get(), path_, settings::kTemporaryDownloadMode)) return e;
  file_ = std::move(result.value);
  // After the truncation, which gave back what an earlier download held.
  return checkFreeSpace(announcedLength.value_or(0));
}

Error FileSink::write(const char* data, size_t size) {
  if (size > maxSize_ - written_) return refuse(tooLarge());
  // Asked again not for every piece, which would cost about as much as writing it, but
  // before a write that would use up what was left above the reserve at the last asking,
  // and at least every kFreeSpaceRecheck bytes, as other programs fill the disk too.
  if (size > unchecked_ || sinceChecked_ + size > settings::kFreeSpaceRecheck) {
    if (Error e = checkFreeSpace(size)) return e;
  }
  if (Error e = writeAll(file_.get(), data, size, path_)) return e;
  unchecked_ -= size;
  sinceChecked_ += size;
  written_ += size;
  // Exactly the bytes the file holds, so neither digest needs a second read of it.
  if (prehash_) {
    if (Error e = prehash_->update(data, size)) return e;
  }
  return sha_.update(data, size);
}

Result<Digest512> FileSink::prehash() {
  if (!prehash_) return {{}, Error::withText("blake2b512: not computed for this download")};
  return prehash_->finish();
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
