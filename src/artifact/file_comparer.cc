#include "artifact/file_comparer.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace corvanix {

namespace {
// Large enough that a read costs little against comparing it.
constexpr size_t kReadAhead = size_t{256} * 1024;
}  // namespace

bool FileComparer::open(const std::string& path, std::optional<std::uint64_t> length) {
  stop();
  auto opened = openRegularFile(path, O_RDONLY);
  if (opened.error) return false;
  auto state = fileState(opened.value.get(), path);
  if (state.error || (length && *length != state.value.size)) return false;
  path_ = path;
  opened_ = state.value;
  file_ = std::move(opened.value);
  parted_ = false;
  buffer_.resize(kReadAhead);
  bufferedAt_ = buffered_ = 0;
  return true;
}

bool FileComparer::agrees(const char* data, size_t size) {
  if (!comparing()) return false;
  while (size > 0) {
    if (bufferedAt_ == buffered_) {
      auto got = readSome(file_.get(), buffer_.data(), buffer_.size(), path_);
      // One that can't be read, or ends first, differs.
      if (got.error || got.value == 0) {
        part();
        return false;
      }
      buffered_ = got.value;
      bufferedAt_ = 0;
    }
    const size_t n = std::min(size, buffered_ - bufferedAt_);
    if (std::memcmp(data, buffer_.data() + bufferedAt_, n) != 0) {
      part();
      return false;
    }
    data += n;
    size -= n;
    bufferedAt_ += n;
  }
  return true;
}

bool FileComparer::endsHereUnchanged() {
  if (!comparing()) return false;
  bool ends = bufferedAt_ == buffered_;
  if (ends) {
    unsigned char byte;
    auto got = readSome(file_.get(), &byte, 1, path_);
    ends = !got.error && got.value == 0;
  }
  // Held open until now, the file keeps its inode: the path naming the same one is the same file.
  auto now = pathState(path_);
  const bool same = ends && !now.error && now.value == opened_;
  part();
  return same;
}

Result<size_t> FileComparer::readAt(void* buffer, size_t size, std::uint64_t offset) const {
  return readSomeAt(file_.get(), buffer, size, offset, path_);
}

void FileComparer::part() {
  parted_ = true;
  // Released: a download that differs needs no read-ahead for the rest of its bytes.
  std::vector<unsigned char>().swap(buffer_);
  bufferedAt_ = buffered_ = 0;
}

void FileComparer::stop() {
  part();
  file_.reset();
}

}  // namespace corvanix
