#pragma once

// Whether bytes arriving in pieces are a file's content, read ahead from it as they come: so
// an up-to-date build is never read twice or hashed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "posix/file.h"

namespace corvanix {

// The file is held open from open() to stop(); a comparison counts only if, at the end, its path
// still names that file and it is unchanged since it was opened (same device and inode, size,
// modification and change time). Else a file renamed over, or rewritten in place where the
// bytes had already been compared, would pass for what was compared. Anything that can't be
// opened, read or stat'ed just differs. After a difference the file stays open, so that the
// bytes that agreed can be read from it again (readAt).
class FileComparer {
 public:
  // Starts comparing with the file at `path`; false when it can't be opened as a regular file,
  // or is not `length` bytes long when a length is given (a body of another length differs
  // from its first byte on, and is not worth reading the file for).
  bool open(const std::string& path, std::optional<std::uint64_t> length);
  // Open, and every byte given so far agreed.
  bool comparing() const { return file_.valid() && !parted_; }
  // Open, whether or not the bytes agreed.
  bool holding() const { return file_.valid(); }
  // Whether `data` is the file's next `size` bytes. After the first disagreement, never again.
  bool agrees(const char* data, size_t size);
  // Whether the file ends where the bytes did and its path still names it unchanged. After it,
  // the bytes never agree again.
  bool endsHereUnchanged();
  // One pread(2) of the file held open. Error: "read <path>: <cause>".
  Result<size_t> readAt(void* buffer, size_t size, std::uint64_t offset) const;
  // Lets go of the file.
  void stop();

 private:
  void part();

  std::string path_;
  UniqueFd file_;
  FileState opened_;
  bool parted_ = false;
  std::vector<unsigned char> buffer_;
  size_t bufferedAt_ = 0, buffered_ = 0;
};

}  // namespace corvanix
