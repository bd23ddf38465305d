#include "artifact/file_sink.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "settings.h"

namespace corvanix {

namespace {
// Read back from the download: large enough that a read costs little against hashing it.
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
  if (size > maxSize_ - written_) return refuse(tooLarge());
  // Asked again not for every piece, which would cost about as much as writing it, but
  // before a write that would use up what was left above the reserve at the last asking,
  // and at least every kFreeSpaceRecheck bytes, as other programs fill the disk too.
  if (size > unchecked_ || sinceChecked_ + size > settings::kFreeSpaceRecheck) {
    if (Error e = checkFreeSpace(size)) return e;
  }
  if (Error e = writeAll(file_.get(), data, size, path_)) return e;
  const std::uint64_t at = written_;
  unchecked_ -= size;
  sinceChecked_ += size;
  written_ += size;
  // Exactly the bytes the file holds, so the fingerprint needs no second read of it.
  if (Error e = sha_.update(data, size)) return e;
  if (installed_.comparing()) {
    if (installed_.agrees(data, size)) return Error();
    if (Error e = differsAfter(at)) return e;
  }
  if (digest_) return digest_->update(data, size);
  return Error();
}

Error FileSink::finishComparison(Comparison& out) {
  out.same = false;
  out.digest.reset();
  if (!compared_) return Error::withText("compare: no comparison was asked for this download");
  if (installed_.comparing()) {
    if (installed_.endsHereUnchanged()) {
      out.same = true;
      return Error();
    }
    if (Error e = differsAfter(written_)) return e;
  }
  if (!digestWanted_) return Error();
  if (!digest_) digest_.emplace();  // no body began: the digest of nothing
  auto digest = digest_->finish();
  if (digest.error) return digest.error;
  out.digest = digest.value;
  return Error();
}

Error FileSink::differsAfter(std::uint64_t agreed) {
  installed_.stop();
  if (!digestWanted_) return Error();
  digest_.emplace();
  // The bytes that agreed went unhashed; they are in the file already, and only there.
  std::vector<unsigned char> buffer(std::min<std::uint64_t>(kReadBack, agreed));
  for (std::uint64_t at = 0; at < agreed;) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kReadBack, agreed - at));
    auto got = readSomeAt(file_.get(), buffer.data(), want, at, path_);
    if (got.error) return got.error;
    if (got.value == 0) return Error::withText("read " + path_ + ": shorter than written");
    if (Error e = digest_->update(buffer.data(), got.value)) return e;
    at += got.value;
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
