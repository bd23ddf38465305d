#include "artifact/hash.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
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

// The blocked-signal mask of each thread of this process, by thread id, from /proc.
std::map<pid_t, std::uint64_t> blockedByThread() {
  std::map<pid_t, std::uint64_t> masks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("SigBlk:")) {
        masks[std::stoi(task.path().filename())] = std::stoull(line.substr(7), nullptr, 16);
      }
    }
  }
  return masks;
}

std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// A digest computed beside the caller runs on a thread that can take none of the signals the
// process holds or acts on (a stop request, a broken pipe, a child's end), whatever the caller
// had blocked, and leaves the caller's own mask as it was; the thread is gone once the digest is
// finished, or once the digest is dropped unfinished.
TEST(HashingThreadTest, TakesNoSignalAndIsJoinedOnEveryWayOut) {
  sigset_t none, saved;
  ASSERT_EQ(::sigemptyset(&none), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &none, &saved), 0);
  const pid_t self = ::gettid();
  const std::uint64_t held = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP) | bit(SIGPIPE) |
                             bit(SIGQUIT) | bit(SIGCHLD) | bit(SIGUSR1) | bit(SIGALRM);
  const size_t threadsBefore = blockedByThread().size();
  const std::string bytes(1 << 20, 'a');
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "dropped unfinished");
    {
      Sha256Behind sha;
      Blake2b512Behind blake;
      ASSERT_TRUE(sha.update(bytes.data(), bytes.size()).ok());
      ASSERT_TRUE(blake.update(bytes.data(), bytes.size()).ok());
      const auto masks = blockedByThread();
      ASSERT_EQ(masks.size(), threadsBefore + 2);
      for (const auto& [tid, mask] : masks) {
        SCOPED_TRACE(tid);
        if (tid == self) {
          EXPECT_EQ(mask & held, 0u) << "the caller's mask was changed";
        } else {
          EXPECT_EQ(mask & held, held) << "a hashing thread could take a signal";
        }
      }
      if (finished) {
        Sha256 inline_;
        ASSERT_TRUE(inline_.update(bytes.data(), bytes.size()).ok());
        EXPECT_EQ(sha.finish().value, inline_.finish().value);
        EXPECT_TRUE(blake.finish().error.ok());
        EXPECT_EQ(blockedByThread().size(), threadsBefore);
      }
    }
    EXPECT_EQ(blockedByThread().size(), threadsBefore);
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
}

// The digest so far is that of the bytes given so far, and more may follow.
TEST(HashingThreadTest, DigestSoFarAndAtTheEnd) {
  Sha256Behind sha;
  const std::string bytes(1000000, 'a');
  ASSERT_TRUE(sha.update("ab", 2).ok());
  ASSERT_TRUE(sha.update("c", 1).ok());
  EXPECT_EQ(sha.soFar().value, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Behind million;
  // Past the pieces the thread is handed, in uneven steps.
  for (size_t at = 0; at < bytes.size(); at += 77777) {
    ASSERT_TRUE(million.update(bytes.data() + at, std::min<size_t>(77777, bytes.size() - at)).ok());
  }
  EXPECT_EQ(million.soFar().value,
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(million.finish().value,
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace corvanix
