#include "artifact/file_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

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

// Threads of this process: a digest computed on the side starts one.
size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Every build compares the body with the installed file. An up-to-date build needs no digest:
// with one wanted (a build with keys), none is computed while the body agrees with the
// installed file, and where they part it still covers every byte written; without, none ever is.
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
      {"different inside a piece past the first read piece", kFile, flipped(700001), body, true,
       false},
      {"different at the last byte", kFile, flipped(size - 1), body, true, false},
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
        EXPECT_EQ(sink.fingerprint().value, getHash(path).value);
      }
      EXPECT_EQ(comparison.same, c.same);
      ASSERT_EQ(testing::readFile(path), c.body);
      EXPECT_EQ(comparison.digest.has_value(), digestWanted && !c.same);
      if (comparison.digest) expectMinisignAccepts(key, path, *comparison.digest);
    }
  }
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
