#include "artifact/file_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "artifact/signature.h"
#include "minisign_support.h"
#include "posix/file.h"
#include "test_support.h"

namespace corvanix {
namespace {

TEST(FreeSpaceReserveTest, FivePercentAtMost256MiBRoundedToWhatTheErrorNames) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  struct Case {
    std::uint64_t fileSystem;
    std::uint64_t reserve;
    const char* text;
  } cases[] = {
      {0, 0, "0 KiB"},
      {4 * MiB, 204 * KiB, "204 KiB"},  // 209715.2 bytes
      {20 * MiB, 1 * MiB, "1 MiB"},
      {20 * MiB - 1, 1023 * KiB, "1023 KiB"},
      {2 * GiB, 102 * MiB, "102 MiB"},  // 102.4 MiB
      {5 * GiB, 256 * MiB, "256 MiB"},  // just the cap
      {5 * GiB - 100, 255 * MiB, "255 MiB"},
      {64 * GiB, 256 * MiB, "256 MiB"},
      {UINT64_MAX, 256 * MiB, "256 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileSystem);
    EXPECT_EQ(freeSpaceReserve(c.fileSystem), c.reserve);
    EXPECT_EQ(reserveText(c.reserve), c.text);
  }
}

// The BLAKE2b-512 a sink computes from the bytes it writes is what minisign signs for the file:
// minisign's signature of the file written verifies over it, at sizes around the pieces.
// The file sink writes on while the room it was given lasts; a file system that reports no
// size (ramfs, a tmpfs of size=0 reports 0 blocks and 0 free) must not refuse the first byte.
TEST(FreeSpaceReserveTest, RoomAboveTheReserveAndNoneOnAFileSystemWithoutASize) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  struct Case {
    const char* name;
    std::uint64_t fileSystem;
    std::uint64_t available;
    std::uint64_t room;
  } cases[] = {
      {"no size, nothing free", 0, 0, UINT64_MAX},
      {"no size, some free reported", 0, 10 * MiB, UINT64_MAX},
      {"above the reserve", 20 * MiB, 3 * MiB, 2 * MiB},
      {"at the reserve", 20 * MiB, 1 * MiB, 0},
      {"below the reserve", 20 * MiB, 1 * MiB - 1, 0},
      {"nothing free", 4 * MiB, 0, 0},
      {"capped reserve", 64 * GiB, 1 * GiB, 1 * GiB - 256 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roomAboveReserve(c.fileSystem, c.available), c.room);
  }
}

// Signs the file at `path` with Debian's minisign and checks that our verifier accepts that
// signature against `prehash`.
void expectMinisignAccepts(const testing::MinisignKey& key, const std::string& path,
                           const Digest512& prehash) {
  testing::minisignSign(key, path, path + ".minisig", std::nullopt);
  auto verified =
      verifyPrehashedSignature(prehash, path, testing::readFile(path + ".minisig"), key.publicKey);
  EXPECT_TRUE(verified.error.ok()) << verified.error.text();
}

TEST(FileSinkTest, PrehashOfTheBytesWrittenIsTheOneMinisignSigns) {
  testing::TempDir dir;
  const auto key = testing::makeMinisignKey(dir.path(), "release");
  const std::string url = "https://localhost/corvanix_test";
  const std::string path = dir / "corvanix_test";
  struct Case {
    const char* name;
    size_t size;
    size_t piece;  // what each write() is given
  } cases[] = {
      {"empty", 0, 1},
      {"one byte", 1, 1},
      {"pieces of 7 bytes, the last short", 1000, 7},
      {"TLS records of 16 KiB and a byte, across the hashing thread's pieces",
       (size_t{1} << 20) + 3, (size_t{16} << 10) + 1},
      {"libcurl's pieces, the last short", (size_t{256} << 10) * 3 + 12345, size_t{256} << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) % 256);
    Comparison comparison{"", true};
    {
      FileSink sink(url, path, UINT64_MAX, &comparison);
      ASSERT_TRUE(sink.begin(c.size).ok());
      for (size_t at = 0; at < c.size; at += c.piece) {
        const size_t n = std::min(c.piece, c.size - at);
        ASSERT_TRUE(sink.write(content.data() + at, n).ok());
      }
      Error e = sink.finishComparison(comparison);
      ASSERT_TRUE(e.ok()) << e.text();
      ASSERT_FALSE(comparison.same);
      ASSERT_TRUE(comparison.digest);
    }
    ASSERT_EQ(testing::readFile(path), content);
    Digest512 digest = *comparison.digest;
    expectMinisignAccepts(key, path, digest);
    // And nothing else passes for it: one bit off is refused.
    digest[0] ^= 1;
    EXPECT_FALSE(
        verifyPrehashedSignature(digest, path, testing::readFile(path + ".minisig"), key.publicKey)
            .error.ok());
  }
}

std::string sha256Of(const std::string& bytes) {
  Sha256 sha;
  EXPECT_TRUE(sha.update(bytes.data(), bytes.size()).ok());
  return sha.finish().value;
}

// Threads of this process: a digest computed on the side starts one.
size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Every build compares the body with the installed file, and writes nothing while they agree:
// an up-to-date build leaves the file empty; any other is written whole and byte-exact, the
// bytes that agreed copied from the installed file. An up-to-date build needs no digest: with
// one wanted (a build with keys), none is computed while the body agrees with the installed
// file, and where they part it still covers every byte; without, none ever is. The fingerprint
// is of the bytes that arrived, whatever was written.
TEST(FileSinkTest, ComparedWithTheInstalledFileWithAndWithoutADigest) {
  testing::TempDir dir;
  const auto key = testing::makeMinisignKey(dir.path(), "release");
  const std::string url = "https://localhost/corvanix_test";
  const std::string path = dir / "corvanix_test";
  const std::string installed = dir / "installed";
  // Over several of the sink's 256 KiB read pieces, in TLS records of 16 KiB and a byte.
  const size_t size = (size_t{1} << 20) + 3, piece = (size_t{16} << 10) + 1;
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 7) % 256);
  auto flipped = [&](size_t at) {
    std::string other = body;
    other[at] = static_cast<char>(other[at] ^ 1);
    return other;
  };
  enum Installed { kFile, kMissing, kFifo };
  struct Case {
    const char* name;
    Installed kind;
    std::string installedContent;
    std::string body;
    bool announced;
    bool same;
  } cases[] = {
      {"the same bytes, length announced", kFile, body, body, true, true},
      {"the same bytes, length not announced", kFile, body, body, false, true},
      {"both empty", kFile, "", "", true, true},
      {"different from the first byte", kFile, flipped(0), body, true, false},
      {"different inside the first piece", kFile, flipped(5000), body, true, false},
      {"different inside a piece past the first read piece", kFile, flipped(700001), body, true,
       false},
      {"different at the last byte", kFile, flipped(size - 1), body, true, false},
      {"different at the last byte, length not announced", kFile, flipped(size - 1), body, false,
       false},
      {"one byte longer, length not announced", kFile, body.substr(0, size - 1), body, false,
       false},
      {"one byte shorter, length not announced", kFile, body + "z", body, false, false},
      {"one byte longer, length announced", kFile, body.substr(0, size - 1), body, true, false},
      {"one byte shorter, length announced", kFile, body + "z", body, true, false},
      {"the body ends first, length not announced", kFile, body + "more", body, false, false},
      {"the installed file ends first, length not announced", kFile, body.substr(0, size - 5), body,
       false, false},
      {"another length, announced", kFile, body + "x", body, true, false},
      {"no installed file", kMissing, "", body, true, false},
      {"a FIFO in its place", kFifo, "", body, true, false},
  };
  for (const bool digestWanted : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (digestWanted ? ", digest wanted" : ", no digest wanted"));
      std::filesystem::remove(installed);
      if (c.kind == kFile) testing::writeFile(installed, c.installedContent);
      if (c.kind == kFifo) {
        ASSERT_EQ(::mkfifo(installed.c_str(), 0600), 0);
      }
      Comparison comparison{installed, digestWanted};
      {
        FileSink sink(url, path, UINT64_MAX, &comparison);
        const size_t threadsBefore = threadCount();
        ASSERT_TRUE(
            sink.begin(c.announced ? std::optional<std::uint64_t>(c.body.size()) : std::nullopt)
                .ok());
        for (size_t at = 0; at < c.body.size(); at += piece) {
          const size_t n = std::min(piece, c.body.size() - at);
          ASSERT_TRUE(sink.write(c.body.data() + at, n).ok());
        }
        if (c.same || !digestWanted) {
          EXPECT_EQ(threadCount(), threadsBefore) << "a digest is being computed";
        }
        Error e = sink.finishComparison(comparison);
        ASSERT_TRUE(e.ok()) << e.text();
        EXPECT_EQ(sink.fingerprint().value, sha256Of(c.body));
      }
      EXPECT_EQ(comparison.same, c.same);
      // Compared whole, not printed: a megabyte of bytes tells nothing.
      const std::string written = testing::readFile(path);
      ASSERT_TRUE(written == (c.same ? "" : c.body))
          << written.size() << " bytes written of " << c.body.size();
      EXPECT_EQ(comparison.digest.has_value(), digestWanted && !c.same);
      if (comparison.digest) expectMinisignAccepts(key, path, *comparison.digest);
    }
  }
}

void writeAt(const std::string& path, off_t at, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The installed file is written in place after its bytes were compared with the download, and
// before they are copied from it (at the first difference, or at the end when the comparison
// does not count), or after the copy's first piece: the copy is not what arrived, and the
// download fails, told as a failed copy, rather than leave a mix of the two builds to be
// installed. A file renamed over, or written with the same bytes, still gives the bytes that
// arrived.
TEST(FileSinkTest, AnInstalledFileWrittenAfterTheComparisonIsNeverCopiedIntoTheDownload) {
  testing::TempDir dir;
  const std::string url = "https://localhost/corvanix_test";
  const std::string path = dir / "corvanix_test";
  const std::string installed = dir / "installed";
  const size_t size = (size_t{1} << 20) + 3, piece = (size_t{16} << 10) + 1;
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 7) % 256);
  std::string lastByteOff = body;
  lastByteOff[size - 1] = static_cast<char>(lastByteOff[size - 1] ^ 1);
  const std::string changed(100, 'x');
  const size_t half = size / 2;
  struct Case {
    const char* name;
    std::string installedContent;
    std::function<void()> meanwhile;  // once half the body has been compared
    bool copied;                      // else the download fails as a failed copy
  } cases[] = {
      {"written in place before the first difference, at the last byte", lastByteOff,
       [&] { writeAt(installed, 1000, changed); }, false},
      {"written in place past the copy's first piece", lastByteOff,
       [&] { writeAt(installed, 300000, changed); }, false},
      {"written in place, every byte agreeing, before the end", body,
       [&] { writeAt(installed, 1000, changed); }, false},
      {"written in place with the same bytes", lastByteOff,
       [&] { writeAt(installed, 1000, body.substr(1000, 100)); }, true},
      {"renamed over, every byte agreeing", body,
       [&] {
         testing::writeFile(dir / "other", std::string(size, 'o'));
         std::filesystem::rename(dir / "other", installed);
       },
       true},
      {"untouched, every byte agreeing but the last", lastByteOff, [] {}, true},
  };
  for (const bool digestWanted : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (digestWanted ? ", digest wanted" : ", no digest wanted"));
      std::filesystem::remove(installed);
      testing::writeFile(installed, c.installedContent);
      Comparison comparison{installed, digestWanted};
      FileSink sink(url, path, UINT64_MAX, &comparison);
      ASSERT_TRUE(sink.begin(size).ok());
      Error failed;
      bool changedYet = false;
      for (size_t at = 0; at < size && failed.ok(); at += piece) {
        if (!changedYet && at >= half) {
          changedYet = true;
          c.meanwhile();
        }
        failed = sink.write(body.data() + at, std::min(piece, size - at));
      }
      if (failed.ok()) failed = sink.finishComparison(comparison);
      if (c.copied) {
        ASSERT_TRUE(failed.ok()) << failed.text();
        EXPECT_FALSE(sink.copyFailed());
        EXPECT_FALSE(comparison.same);
        EXPECT_TRUE(testing::readFile(path) == body) << "not the bytes that arrived";
        EXPECT_EQ(sink.fingerprint().value, sha256Of(body));
      } else {
        EXPECT_EQ(failed.text(), "copy " + installed +
                                     ": its bytes changed after they were compared with the "
                                     "download");
        EXPECT_TRUE(sink.copyFailed());
      }
    }
  }
}

// Pages of the file at `path` that are dirty or being written back, in bytes: from the kernel's
// flags of each page of the page cache that holds it (root only).
std::uint64_t unwrittenBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  const size_t pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = (static_cast<size_t>(st.st_size) + pageSize - 1) / pageSize;
  if (pages == 0) {
    ::close(fd);
    return 0;
  }
  void* map = ::mmap(nullptr, pages * pageSize, PROT_READ, MAP_SHARED, fd, 0);
  EXPECT_NE(map, MAP_FAILED);
  ::close(fd);
  if (map == MAP_FAILED) return UINT64_MAX;
  // Reading a byte of each page maps it without dirtying it.
  volatile unsigned char sink = 0;
  for (size_t i = 0; i < pages; ++i)
    sink = sink + static_cast<const unsigned char*>(map)[i * pageSize];
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const int flags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(pagemap, 0);
  EXPECT_GE(flags, 0) << "/proc/kpageflags needs root";
  std::vector<std::uint64_t> entries(pages);
  const off_t first = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(map) / pageSize * 8);
  EXPECT_EQ(::pread(pagemap, entries.data(), pages * 8, first), static_cast<ssize_t>(pages * 8));
  std::uint64_t unwritten = 0;
  constexpr std::uint64_t kPresent = std::uint64_t{1} << 63, kPfn = (std::uint64_t{1} << 55) - 1;
  constexpr std::uint64_t kDirty = std::uint64_t{1} << 4, kWriteback = std::uint64_t{1} << 8;
  for (const std::uint64_t entry : entries) {
    EXPECT_NE(entry & kPfn, 0u) << "no page frame numbers: not root?";
    if ((entry & kPresent) == 0) continue;
    std::uint64_t pageFlags = 0;
    EXPECT_EQ(::pread(flags, &pageFlags, 8, static_cast<off_t>((entry & kPfn) * 8)), 8);
    if ((pageFlags & (kDirty | kWriteback)) != 0) unwritten += pageSize;
  }
  ::close(pagemap);
  ::close(flags);
  ::munmap(map, pages * pageSize);
  return unwritten;
}

// A changed build is written behind: at no point of its download does the file hold more than
// about 32 MiB that is not yet on its way to storage or there, so a check never fills the page
// cache with dirty pages, and the fsync before the installation has little left to do.
TEST(FileSinkTest, TheDownloadIsWrittenBehindWithFewDirtyPages) {
  // In the folder the test runs in (the build's), not in TMPDIR, which may be a tmpfs: pages
  // get dirty and are written back only on a file system with storage beneath it.
  std::string folder = std::filesystem::current_path() / "write-behind.XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{folder};
  struct statfs fs;
  ASSERT_EQ(::statfs(folder.c_str(), &fs), 0);
  ASSERT_NE(fs.f_type, TMPFS_MAGIC) << folder << " has no storage beneath it";
  ASSERT_NE(fs.f_type, RAMFS_MAGIC) << folder << " has no storage beneath it";
  const std::string url = "https://localhost/corvanix_test";
  const std::string path = folder + "/corvanix_test";
  constexpr size_t kMiB = size_t{1} << 20, size = 96 * kMiB, piece = 256 * 1024;
  std::string block(piece, '\0');
  for (size_t i = 0; i < piece; ++i) block[i] = static_cast<char>((i * 131 + i / 7) % 256);
  FileSink sink(url, path, UINT64_MAX);
  ASSERT_TRUE(sink.begin(size).ok());
  std::uint64_t peak = 0;
  for (size_t at = 0; at < size; at += piece) {
    block[0] = static_cast<char>(at / piece);  // no two pieces alike
    ASSERT_TRUE(sink.write(block.data(), piece).ok());
    if ((at + piece) % (4 * kMiB) == 0) peak = std::max(peak, unwrittenBytes(path));
  }
  EXPECT_LE(peak, 33 * kMiB) << "dirty or under write-back at the peak";
  // What was written is whole.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), size);
}

// Private memory of this process (RssAnon), in bytes.
std::uint64_t privateBytes() {
  for (const auto& line : testing::splitLines(testing::readFile("/proc/self/status"))) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  }
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

// The bytes on their way to the hashing threads are held in a few pieces, never gathered: a
// changed build with a digest wanted, compared first with an installed build it agrees with for
// 8 MiB, holds no more private memory at 64 MiB than at the start, give or take a few MiB.
TEST(FileSinkTest, MemoryStaysFlatWhateverTheBuildsSize) {
  testing::TempDir dir;
  const std::string url = "https://localhost/corvanix_test";
  const std::string path = dir / "corvanix_test";
  const std::string installed = dir / "installed";
  constexpr size_t kMiB = size_t{1} << 20, size = 64 * kMiB, piece = (size_t{16} << 10) + 1;
  std::string block(piece, '\0');
  for (size_t i = 0; i < piece; ++i) block[i] = static_cast<char>((i * 131 + i / 7) % 256);
  {
    std::string agreeing;
    for (size_t at = 0; at < 8 * kMiB; at += piece) agreeing += block;
    testing::writeFile(installed, agreeing + std::string(size - agreeing.size(), 'i'));
  }
  Comparison comparison{installed, true};
  FileSink sink(url, path, UINT64_MAX, &comparison);
  ASSERT_TRUE(sink.begin(size).ok());
  const std::uint64_t before = privateBytes();
  std::uint64_t peak = before;
  for (size_t at = 0; at < size; at += piece) {
    ASSERT_TRUE(sink.write(block.data(), std::min(piece, size - at)).ok());
    if (at % (4 * kMiB) < piece) peak = std::max(peak, privateBytes());
  }
  ASSERT_TRUE(sink.finishComparison(comparison).ok());
  EXPECT_FALSE(comparison.same);
  EXPECT_LE(peak - before, 4 * kMiB) << "private memory grew while the build arrived";
}

// Without a comparison asked for, the sink makes none.
TEST(FileSinkTest, NoComparisonUnlessAskedFor) {
  testing::TempDir dir;
  // The sink holds references to them.
  const std::string url = "https://localhost/f";
  const std::string path = dir / "f";
  FileSink sink(url, path, UINT64_MAX);
  ASSERT_TRUE(sink.begin(3).ok());
  ASSERT_TRUE(sink.write("abc", 3).ok());
  Comparison comparison{dir / "f", true};
  EXPECT_FALSE(sink.finishComparison(comparison).ok());
  EXPECT_FALSE(comparison.same);
  EXPECT_FALSE(comparison.digest);
  EXPECT_EQ(sink.fingerprint().value, getHash(path).value);
}

}  // namespace
}  // namespace corvanix
