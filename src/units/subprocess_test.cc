#include "units/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace corvanix {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(UnitsSubprocessTest, WaitStatusTexts) {
  struct Case {
    const char* name;
    int status;
    std::string want;
  } cases[] = {
      {"success", W_EXITCODE(0, 0), ""},
      {"status 1", W_EXITCODE(1, 0), "exit status 1"},
      {"status 255", W_EXITCODE(255, 0), "exit status 255"},
      {"killed", W_EXITCODE(0, SIGKILL), "signal: killed"},
      {"terminated", W_EXITCODE(0, SIGTERM), "signal: terminated"},
      {"hangup", W_EXITCODE(0, SIGHUP), "signal: hangup"},
      {"interrupt", W_EXITCODE(0, SIGINT), "signal: interrupt"},
      {"aborted with core", W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: aborted"},
      {"segmentation fault with core", W_EXITCODE(0, SIGSEGV) | WCOREFLAG,
       "signal: segmentation fault"},
      {"broken pipe", W_EXITCODE(0, SIGPIPE), "signal: broken pipe"},
      {"user signal", W_EXITCODE(0, SIGUSR1), "signal: user defined signal 1"},
      {"real-time signal", W_EXITCODE(0, SIGRTMIN + 2),
       "signal: signal " + std::to_string(SIGRTMIN + 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waitStatusError(c.status).text(), c.want);
  }
}

// Restores the working directory on destruction.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : saved_(::open(".", O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedChdir() {
    EXPECT_EQ(::fchdir(saved_), 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(UnitsSubprocessTest, LookPath) {
  TempDir dir;
  // Unusable first, so a lookup that stops too early or accepts too much picks the wrong one.
  ASSERT_EQ(::mkdir((dir / "plain").c_str(), 0755), 0);
  writeFile(dir / "plain/systemctl", "not executable\n", 0644);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "dir/systemctl").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  writeFile(dir / "bin/systemctl", "#!/bin/sh\n", 0755);
  const std::string notFound = "exec: \"systemctl\": executable file not found in $PATH";

  struct Case {
    const char* name;
    std::string searchPath;
    std::string want;
    std::string wantError;
  } cases[] = {
      {"skips a plain file and a directory",
       dir / "plain:" + dir / "dir:/nonexistent:" + dir / "bin", dir / "bin/systemctl", ""},
      {"none usable", dir / "plain:" + dir / "dir:/nonexistent", "", notFound},
      {"empty PATH", "", "", notFound},
      // The working directory below is "bin".
      {"empty entry in the middle", dir / "plain::/nonexistent", "./systemctl", ""},
      {"empty entry at the end", dir / "plain:", "./systemctl", ""},
      {"empty entry at the start", ":" + dir / "plain", "./systemctl", ""},
  };
  ScopedChdir inBin(dir / "bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = lookPath("systemctl", c.searchPath);
    EXPECT_EQ(found.value, c.want);
    EXPECT_EQ(found.error.text(), c.wantError);
  }
}

}  // namespace
}  // namespace corvanix
