#include "artifact/hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace corvanix {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(GetHashTest, KnownDigests) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  } cases[] = {
      {"empty file", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Spans several reads, so the pieces must be fed in order and whole.
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "f", c.content);
    auto got = getHash(dir / "f");
    ASSERT_TRUE(got.error.ok()) << got.error.text();
    EXPECT_EQ(got.value, c.want);
    auto again = getHash(dir / "f");
    EXPECT_EQ(again.value, got.value);
  }
}

TEST(GetHashTest, MissingPathGivesEmptyTextAndOpenError) {
  TempDir dir;
  auto got = getHash(dir / "missing");
  EXPECT_EQ(got.value, "");
  EXPECT_EQ(got.error.text(), "open " + (dir / "missing") + ": no such file or directory");
}

TEST(GetHashTest, ReadFailureGivesEmptyTextAndReadError) {
  TempDir dir;
  auto got = getHash(dir.path());
  EXPECT_EQ(got.value, "");
  EXPECT_EQ(got.error.text(), "read " + dir.path() + ": is a directory");
}

// Reading any of these would block for ever (a FIFO with no writer) or never end (/dev/zero).
TEST(GetHashTest, AnythingButARegularFileFailsAtOnce) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), (dir / "to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "to-zero").c_str()), 0);
  for (const std::string& path : {fifo, dir / "to-fifo", dir / "to-zero"}) {
    SCOPED_TRACE(path);
    auto got = getHash(path);
    EXPECT_EQ(got.value, "");
    EXPECT_EQ(got.error.text(), "open " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace corvanix
