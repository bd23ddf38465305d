#include "artifact/file_sink.h"

#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
}  // namespace corvanix
