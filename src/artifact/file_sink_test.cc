#include "artifact/file_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
    Result<Digest512> prehash;
    {
      FileSink sink(url, path, UINT64_MAX, true);
      ASSERT_TRUE(sink.begin(c.size).ok());
      for (size_t at = 0; at < c.size; at += c.piece) {
        const size_t n = std::min(c.piece, c.size - at);
        ASSERT_TRUE(sink.write(content.data() + at, n).ok());
      }
      prehash = sink.prehash();
      ASSERT_TRUE(prehash.error.ok()) << prehash.error.text();
    }
    ASSERT_EQ(testing::readFile(path), content);
    testing::minisignSign(key, path, path + ".minisig", std::nullopt);
    auto verified = verifyPrehashedSignature(prehash.value, path,
                                             testing::readFile(path + ".minisig"), key.publicKey);
    EXPECT_TRUE(verified.error.ok()) << verified.error.text();
    // And nothing else passes for it: one bit off is refused.
    prehash.value[0] ^= 1;
    EXPECT_FALSE(verifyPrehashedSignature(prehash.value, path, testing::readFile(path + ".minisig"),
                                          key.publicKey)
                     .error.ok());
  }
}

// Without the prehash asked for, the sink computes none.
TEST(FileSinkTest, NoPrehashUnlessAskedFor) {
  testing::TempDir dir;
  // The sink holds references to them.
  const std::string url = "https://localhost/f";
  const std::string path = dir / "f";
  FileSink sink(url, path, UINT64_MAX);
  ASSERT_TRUE(sink.begin(3).ok());
  ASSERT_TRUE(sink.write("abc", 3).ok());
  EXPECT_FALSE(sink.prehash().error.ok());
  EXPECT_EQ(sink.fingerprint().value, getHash(path).value);
}

}  // namespace
}  // namespace corvanix
