#include "posix/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"

namespace corvanix {
namespace {

using testing::holdLockInChild;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

TEST(LockTest, AFreeLockIsTakenAtOnceWithoutWaiting) {
  TempDir dir;
  int waits = 0;
  auto held = lockExclusive(dir / "lock", 0600, [&] { ++waits; });
  ASSERT_TRUE(held.error.ok()) << held.error.text();
  EXPECT_EQ(waits, 0);
  // No child process the holder starts may keep the lock after the holder is gone.
  EXPECT_TRUE(::fcntl(held.value.get(), F_GETFD) & FD_CLOEXEC);

  // Released with its descriptor: the next one takes it at once.
  held.value.reset();
  auto again = lockExclusive(dir / "lock", 0600, [&] { ++waits; });
  ASSERT_TRUE(again.error.ok()) << again.error.text();
  EXPECT_EQ(waits, 0);
}

TEST(LockTest, ALockHeldByAnotherProcessIsWaitedForUntilItsHolderLetsGo) {
  TempDir dir;
  // Each way another process lets go: it dies of SIGKILL (no clean-up of its own runs) or
  // of SIGTERM.
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto holder = holdLockInChild(dir / "lock");
    int waits = 0;
    Clock::time_point asked;
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      holder->kill(sig);
    });
    const auto began = Clock::now();
    auto held = lockExclusive(dir / "lock", 0600, [&] {
      ++waits;
      asked = Clock::now();
    });
    const auto took = Clock::now() - began;
    releaser.join();
    ASSERT_TRUE(held.error.ok()) << held.error.text();
    EXPECT_EQ(waits, 1);
    // Told before the wait, not after it.
    EXPECT_LT(asked - began, std::chrono::milliseconds(200));
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

// A waiter must be able to show it is alive however long the other holds the lock, and take
// it soon after the other lets go.
TEST(LockTest, AWaiterIsCalledBackAtLeastOnceASecondAndTakesTheLockSoonAfterItIsFree) {
  TempDir dir;
  auto holder = holdLockInChild(dir / "lock");
  std::vector<Clock::time_point> alive;
  Clock::time_point released;
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    released = Clock::now();
    holder->kill(SIGKILL);
  });
  int waits = 0;
  const auto began = Clock::now();
  auto held = lockExclusive(
      dir / "lock", 0600, [&] { ++waits; }, [&] { alive.push_back(Clock::now()); });
  const auto ended = Clock::now();
  releaser.join();
  ASSERT_TRUE(held.error.ok()) << held.error.text();
  EXPECT_EQ(waits, 1);
  ASSERT_GE(alive.size(), 4u);
  Clock::time_point last = began;
  for (const auto t : alive) {
    EXPECT_LT(t - last, std::chrono::milliseconds(1800));
    last = t;
  }
  EXPECT_GE(ended - began, std::chrono::milliseconds(3400));
  EXPECT_LT(ended - released, std::chrono::milliseconds(1800));

  // A free lock calls neither.
  held.value.reset();
  alive.clear();
  auto again = lockExclusive(
      dir / "lock", 0600, [&] { ++waits; }, [&] { alive.push_back(Clock::now()); });
  ASSERT_TRUE(again.error.ok()) << again.error.text();
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(alive.empty());
}

TEST(LockTest, AMissingFolderIsAnErrorNotAWait) {
  TempDir dir;
  int waits = 0;
  auto held = lockExclusive(dir / "missing/lock", 0600, [&] { ++waits; });
  EXPECT_EQ(held.error.text(), "open " + dir / "missing/lock" + ": no such file or directory");
  EXPECT_FALSE(held.value.valid());
  EXPECT_EQ(waits, 0);
}

}  // namespace
}  // namespace corvanix
