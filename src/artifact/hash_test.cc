#include "artifact/hash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hex.h"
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

// The digest a prehashed signature signs, of a file read in pieces: RFC 7693's vectors, and a
// file over several reads against the openssl command's.
TEST(GetPrehashTest, KnownDigestsAndTheSameRefusalsAsTheFingerprint) {
  TempDir dir;
  const std::string many(1000000, 'a');
  writeFile(dir / "many", many);
  ASSERT_EQ(testing::runCommand(
                {TEST_OPENSSL, "dgst", "-blake2b512", "-r", "-out", dir / "many.b2", dir / "many"}),
            0);
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"empty file", "",
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934"
       "eb04b903a685b1448b755d56f701afe9be2ce"},
      {"abc", "abc",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4"
       "533cc9518d38aa8dbf1925ab92386edd4009923"},
      {"a million a", many, testing::readFile(dir / "many.b2").substr(0, 128)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "f", c.content);
    auto got = getPrehash(dir / "f");
    ASSERT_TRUE(got.error.ok()) << got.error.text();
    EXPECT_EQ(hexText(got.value), c.want);
  }
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(getPrehash(fifo).error.text(), "open " + fifo + ": not a regular file");
  EXPECT_EQ(getPrehash(dir / "missing").error.text(),
            "open " + (dir / "missing") + ": no such file or directory");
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

// The hashing thread never takes a signal meant for the process: the main thread alone decides
// whether one acts at once or waits (an installation under way).
TEST(Blake2b512BehindTest, ItsThreadBlocksEverySignal) {
  sigset_t none, before;
  (void)sigemptyset(&none);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &none, &before), 0);
  std::vector<std::string> masks;
  {
    Blake2b512Behind digest;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == std::to_string(::gettid())) continue;
      const std::string status = testing::readFile(task.path() / "status");
      const auto at = status.find("\nSigBlk:\t");
      ASSERT_NE(at, std::string::npos);
      masks.push_back(status.substr(at + 9, 16));
    }
    EXPECT_TRUE(digest.finish().error.ok());
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  ASSERT_EQ(masks.size(), 1u) << "one hashing thread";
  const unsigned long long blocked = std::stoull(masks[0], nullptr, 16);
  for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGUSR1}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ((blocked >> (sig - 1)) & 1, 1u) << masks[0];
  }
}

}  // namespace
}  // namespace corvanix
