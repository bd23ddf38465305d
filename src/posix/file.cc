#include "posix/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>

namespace corvanix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // release empties the other object first, so only one of the two owns the descriptor; reset
  // closes the one held here before.
  if (this != &other) reset(other.release());
  return *this;
}

// The caller must now close the descriptor; the object is left at -1, so its destructor closes
// nothing.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Takes ownership of `fd` after closing the old descriptor. `fd` must not be the one already held,
// which would be closed and its number kept.
void UniqueFd::reset(int fd) {
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

namespace {
// Returns the raw result, with errno still set on failure for the caller to report.
int openRetried(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error notRegular(const std::string& path) {
  return Error::withText("open " + path + ": not a regular file");
}

// The descriptor opened with O_NONBLOCK, refused unless it is a regular file (or, with
// `directories`, a directory), and put back in blocking mode.
Result<UniqueFd> checkedBlocking(UniqueFd fd, const std::string& path, bool directories) {
  struct stat st;
  // Asks the descriptor, not the path, so the answer is about the very file that was opened even
  // if the path is replaced meanwhile. On each refusal below, `fd` closes as it goes out of scope.
  if (::fstat(fd.get(), &st) < 0) return {UniqueFd(), fileError("open", path, errno)};
  // A FIFO blocks its reader or writer and a device may never end; either would hang a check.
  if (!S_ISREG(st.st_mode) && !(directories && S_ISDIR(st.st_mode))) {
    return {UniqueFd(), notRegular(path)};
  }
  // Reads the flags first and clears a single bit, so others such as O_APPEND stay set.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0) {
    return {UniqueFd(), fileError("open", path, errno)};
  }
  return {std::move(fd), Error()};
}
}  // namespace

// Takes whatever kind of file is there, so syncDirectory can use it; opening a FIFO this way may
// wait.
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  const int fd = openRetried(path, flags, mode);
  if (fd < 0) return {UniqueFd(), fileError("open", path, errno)};
  return {UniqueFd(fd), Error()};
}

Result<UniqueFd> openRegularFile(const std::string& path, int flags, mode_t mode) {
  const int base = flags | O_NONBLOCK | O_NOCTTY;
  int fd = openRetried(path, base & ~O_CREAT, mode);
  const bool create = (flags & O_CREAT) != 0;
  if (fd < 0 && errno == ENOENT && create) {
    // O_CREAT alone would follow a link to nothing and make the file where it points; with
    // O_EXCL a file is made only where nothing is, and a link fails with EEXIST.
    fd = openRetried(path, base | O_EXCL, mode);
    // Made meanwhile by someone else (another updater), or a link: opened as it is now.
    if (fd < 0 && errno == EEXIST) fd = openRetried(path, base & ~O_CREAT, mode);
  }
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    // What a write-only open without waiting gets from a FIFO that has no reader, or a socket.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return {UniqueFd(), notRegular(path)};
    }
    // A link to nothing, where a file was to be made.
    if (err == ENOENT && create && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return {UniqueFd(), notRegular(path)};
    }
    return {UniqueFd(), fileError("open", path, err)};
  }
  return checkedBlocking(UniqueFd(fd), path, true);
}

Result<UniqueFd> openOwnTemporary(const std::string& path, int flags, mode_t mode) {
  const int base = flags | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Only the entry goes, never what a link names; a directory only when it is empty, since
    // what is in it is not the updater's to remove.
    const bool directory = S_ISDIR(st.st_mode);
    if ((directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) < 0 && errno != ENOENT) {
      if (directory) return {UniqueFd(), fileError("open", path, EISDIR)};
      return {UniqueFd(), fileError("remove", path, errno)};
    }
    // Made anew: anything put there meanwhile fails the open rather than be written through.
    fd = openRetried(path, base | O_EXCL, mode);
  } else {
    fd = openRetried(path, base, mode);
    // A file it may not open (mode 000, and no capability to override it) holds nothing it
    // needs: made anew like anything else in the way, or that open's error stands.
    if (fd < 0 && errno == EACCES && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        fd = openRetried(path, base | O_EXCL, mode);
      } else {
        errno = EACCES;
      }
    }
  }
  if (fd < 0) {
    const int err = errno;
    // A link (O_NOFOLLOW), or a FIFO with no reader, put there since it was looked at.
    if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return {UniqueFd(), notRegular(path)};
    }
    return {UniqueFd(), fileError("open", path, err)};
  }
  return checkedBlocking(UniqueFd(fd), path, false);
}

Error writeAll(int fd, const void* data, size_t size, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      // An interrupted call has written nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return fileError("write", path, errno);
    }
    // After a partial write, say 4 of 10 bytes, the next call starts at byte 4 with 6 left. A size
    // of 0 succeeds without any call.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

// May return fewer bytes than asked for before the end of the file, so a caller that needs them
// all has to loop.
Result<size_t> readSome(int fd, void* buffer, size_t size, const std::string& path) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, fileError("read", path, errno)};
  return {static_cast<size_t>(n), Error()};
}

Result<size_t> readSomeAt(int fd, void* buffer, size_t size, std::uint64_t offset,
                          const std::string& path) {
  // off_t is signed, so a larger offset could turn negative in the cast below; it is refused
  // before any read.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return {0, fileError("read", path, EOVERFLOW)};
  }
  ssize_t n;
  do {
    // pread leaves the descriptor's own position where it was, so this doesn't disturb readSome on
    // the same descriptor.
    n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, fileError("read", path, errno)};
  return {static_cast<size_t>(n), Error()};
}

Result<std::uint64_t> fileSize(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return {0, fileError("stat", path, errno)};
  return {static_cast<std::uint64_t>(st.st_size), Error()};
}

namespace {
// The values fill FileState by position, so their order must follow its fields.
FileState stateOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim};
}
}  // namespace

// timespec has no == of its own, so seconds and nanoseconds are compared one by one. The change
// time also shows a rewrite after which size and modification time were set back.
bool operator==(const FileState& a, const FileState& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

Result<FileState> fileState(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return {{}, fileError("stat", path, errno)};
  return {stateOf(st), Error()};
}

// Filled in the same way as fileState, so comparing the two tells whether a path still names the
// file that is open.
Result<FileState> pathState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) return {{}, fileError("stat", path, errno)};
  return {stateOf(st), Error()};
}

Error syncFd(int fd, const std::string& path) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fileError("sync", path, errno);
  return Error();
}

Error syncDirectory(const std::string& dir) {
  // O_DIRECTORY makes the open fail when `dir` is something else. The descriptor only serves the
  // fsync and closes on return.
  auto opened = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (opened.error) return opened.error;
  return syncFd(opened.value.get(), dir);
}

Result<FileSystemSpace> fileSystemSpace(int fd, const std::string& path) {
  struct statvfs st;
  int rc;
  do {
    rc = ::fstatvfs(fd, &st);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return {FileSystemSpace(), fileError("statvfs", path, errno)};
  // Both counts are in units of f_frsize, and are widened to 64 bits before multiplying: 1000
  // blocks of 4096 give 4096000 bytes.
  return {FileSystemSpace{std::uint64_t{st.f_blocks} * st.f_frsize,
                          std::uint64_t{st.f_bavail} * st.f_frsize},
          Error()};
}

Error renameFile(const std::string& from, const std::string& to) {
  // Replaces an existing file at `to` in one step; both paths must be on the same file system.
  if (::rename(from.c_str(), to.c_str()) < 0) return renameError(from, to, errno);
  return Error();
}

Error chmodFile(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) < 0) return fileError("chmod", path, errno);
  return Error();
}

Error chmodFd(int fd, const std::string& path, mode_t mode) {
  if (::fchmod(fd, mode) < 0) return fileError("chmod", path, errno);
  return Error();
}

Error removeFile(const std::string& path) {
  // A missing file is an error here too, so a caller that doesn't mind has to allow for it.
  if (::unlink(path.c_str()) < 0) return fileError("remove", path, errno);
  return Error();
}

Error makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return Error();
  const int err = errno;
  if (err != EEXIST) return fileError("mkdir", path, err);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : fileError("mkdir", path, err);
  }
  // What keeps it from being looked at is the fault to mend, not that a name is there; a
  // dangling symbolic link is a name with nothing behind it, which mkdir's cause says.
  const int looked = errno;
  if (looked == ENOENT) return fileError("mkdir", path, err);
  return fileError("stat", path, looked);
}

// Works on the text alone: "a" gives ".", "/a" gives "/", and "/a/b" gives "/a".
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace corvanix
