#pragma once

// Thin wrappers over the POSIX file calls the updater makes. Each opens with O_CLOEXEC,
// retries EINTR, and returns the error text in the "<op> <path>: <cause>" form.

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "errors.h"

namespace corvanix {

// Owns a descriptor; closing ignores failure (nothing useful can be done about it).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added. Error: "open <path>: <cause>".
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// openFile for a file that must be a regular one: opened with O_NONBLOCK and O_NOCTTY, so a
// FIFO or a device in its place can't block the open or become the controlling terminal, then
// refused unless it is a regular file or a directory (whose first read fails with "is a
// directory"). With O_CREAT a file is made only where nothing is at `path`: a link to nothing
// is never followed to make one where it points. The descriptor returned is in blocking mode.
// Error: "open <path>: <cause>", the cause "not a regular file" for the refusal, also when a
// FIFO with no reader or a socket refuses a write-only open, and for a link to nothing where
// O_CREAT would make a file.
Result<UniqueFd> openRegularFile(const std::string& path, int flags, mode_t mode = 0);

// Opens a temporary file of the updater's own for writing: `flags` (O_WRONLY or O_RDWR) with
// O_CREAT and O_TRUNC added, made with `mode`. A regular file at `path` is truncated (removed
// and made anew when it may not be opened); anything else there (a FIFO, a device, a socket, a
// symbolic link, an empty directory) is removed and the file made anew. A link is never followed
// and nothing there is waited on. The descriptor returned is in blocking mode. Errors: "open
// <path>: <cause>" ("is a directory" for a directory that is not empty), "remove <path>: <cause>".
Result<UniqueFd> openOwnTemporary(const std::string& path, int flags, mode_t mode);

// Writes all of `data`, resuming after partial writes. Error: "write <path>: <cause>".
Error writeAll(int fd, const void* data, size_t size, const std::string& path);

// One read(2); 0 at end of file. Error: "read <path>: <cause>".
Result<size_t> readSome(int fd, void* buffer, size_t size, const std::string& path);

// One pread(2) at `offset`; 0 at end of file. Error: "read <path>: <cause>".
Result<size_t> readSomeAt(int fd, void* buffer, size_t size, std::uint64_t offset,
                          const std::string& path);

// The size of an open file, by fstat(2). Error: "stat <path>: <cause>".
Result<std::uint64_t> fileSize(int fd, const std::string& path);

// What tells a file seen again from another one, or from itself changed since: which file it
// is, and its size and times as stat(2) gives them.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
};
bool operator==(const FileState& a, const FileState& b);

// fstat(2) of an open file. Error: "stat <path>: <cause>".
Result<FileState> fileState(int fd, const std::string& path);

// stat(2) of the file `path` names now, following links as open(2) does. Error: "stat <path>:
// <cause>".
Result<FileState> pathState(const std::string& path);

// fsync(2). Error: "sync <path>: <cause>".
Error syncFd(int fd, const std::string& path);

// Flushes a directory's entries, so a rename inside it survives a power loss.
Error syncDirectory(const std::string& dir);

// The size of the file system that holds an open file, and the space on it that an
// unprivileged process may still fill (what df shows as "Avail"), in bytes.
struct FileSystemSpace {
  std::uint64_t size = 0;
  std::uint64_t available = 0;
};

// fstatvfs(2). Error: "statvfs <path>: <cause>".
Result<FileSystemSpace> fileSystemSpace(int fd, const std::string& path);

// rename(2). Error: "rename <from> <to>: <cause>".
Error renameFile(const std::string& from, const std::string& to);

// chmod(2). Error: "chmod <path>: <cause>".
Error chmodFile(const std::string& path, mode_t mode);

// fchmod(2). Error: "chmod <path>: <cause>".
Error chmodFd(int fd, const std::string& path, mode_t mode);

// unlink(2). Error: "remove <path>: <cause>".
Error removeFile(const std::string& path);

// mkdir(2); a directory already at `path` is fine (its mode is left as it is).
// Error: "mkdir <path>: <cause>"; "stat <path>: <cause>" when something is there that can't
// be looked at.
Error makeDirectory(const std::string& path, mode_t mode);

// The directory part of `path` ("." when it has none).
std::string directoryOf(const std::string& path);

}  // namespace corvanix
