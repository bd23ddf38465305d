#include "artifact/file_comparer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "test_support.h"

namespace corvanix {
namespace {

// Sets the file's modification time well in the past, so that any write after it shows in the
// time, however coarse the file system's clock.
void backdate(const std::string& path) {
  const struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void writeAt(const std::string& path, off_t at, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The file compared is the one the path names at the end, unchanged: the bytes read ahead from
// a file renamed over, or rewritten where they were already compared, are no longer its content.
TEST(FileComparerTest, CountsOnlyForTheFileThePathStillNamesUnchanged) {
  testing::TempDir dir;
  const std::string path = dir / "installed";
  // Over several read-ahead pieces; the change comes halfway.
  std::string body(size_t{1} << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 7) % 256);
  const size_t half = body.size() / 2;
  struct Case {
    const char* name;
    std::string installed;
    std::optional<std::uint64_t> length;
    std::function<void()> meanwhile;
    bool opened, agrees, same;
  } cases[] = {
      {"untouched", body, body.size(), [] {}, true, true, true},
      {"untouched, no length given", body, std::nullopt, [] {}, true, true, true},
      {"renamed over by a copy of the same bytes", body, body.size(),
       [&] {
         testing::writeFile(dir / "copy", body);
         ASSERT_EQ(std::rename((dir / "copy").c_str(), path.c_str()), 0);
       },
       true, true, false},
      {"rewritten in place where already compared", body, body.size(),
       [&] { writeAt(path, 0, "other bytes"); }, true, true, false},
      {"rewritten in place with the same bytes", body, body.size(),
       [&] { writeAt(path, 0, body.substr(0, 100)); }, true, true, false},
      {"removed", body, body.size(), [&] { std::remove(path.c_str()); }, true, true, false},
      {"grown past where the bytes end", body, std::nullopt,
       [&] { writeAt(path, static_cast<off_t>(body.size()), "more"); }, true, true, false},
      {"ends before the bytes", body.substr(0, half + 10), std::nullopt, [] {}, true, false, false},
      {"ends after the bytes", body + "x", std::nullopt, [] {}, true, true, false},
      {"other bytes in the second half", body.substr(0, half) + std::string(half, 'x'), body.size(),
       [] {}, true, false, false},
      {"another length than the one given", body + "x", body.size(), [] {}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    testing::writeFile(path, c.installed);
    backdate(path);
    FileComparer comparer;
    ASSERT_EQ(comparer.open(path, c.length), c.opened);
    if (!c.opened) {
      EXPECT_FALSE(comparer.agrees(body.data(), body.size()));
      EXPECT_FALSE(comparer.endsHereUnchanged());
      continue;
    }
    ASSERT_TRUE(comparer.agrees(body.data(), half));
    c.meanwhile();
    EXPECT_EQ(comparer.agrees(body.data() + half, body.size() - half), c.agrees);
    EXPECT_EQ(comparer.comparing(), c.agrees);
    EXPECT_EQ(comparer.endsHereUnchanged(), c.same);
    EXPECT_FALSE(comparer.comparing());
  }
}

TEST(FileComparerTest, NothingToCompareWithDiffers) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {{"missing", dir / "missing"}, {"a FIFO", dir / "fifo"}, {"a directory", dir.path()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileComparer comparer;
    // A directory opens, and its first read fails.
    if (comparer.open(c.path, std::nullopt)) {
      EXPECT_FALSE(comparer.agrees("a", 1));
    }
    EXPECT_FALSE(comparer.endsHereUnchanged());
  }
}

}  // namespace
}  // namespace corvanix
