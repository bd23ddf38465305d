#include "units/units.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace corvanix {
namespace {

using testing::readFile;
using testing::splitLines;
using testing::TempDir;
using testing::writeFile;
using Names = std::vector<std::string>;

const char* const kListCall = "[list-units][--type=service][--all][--no-pager][--no-legend]";

class UnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::writeFakeSystemctl(dir_.path()), standIn());
    // Saved before setPath changes it. An unset $PATH leaves the optional empty, so TearDown
    // unsets it again instead of setting it to empty text.
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    setPath(binDir() + ":" + savedPath_.value_or("/usr/bin:/bin"));
  }
  void TearDown() override {
    if (savedPath_) {
      ::setenv("PATH", savedPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  // ASSERT_EQ returns from this function only; a caller carries on after a failure here.
  void setPath(const std::string& path) { ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0); }
  std::string binDir() const { return dir_ / "bin"; }
  std::string standIn() const { return binDir() + "/systemctl"; }
  Names calls() const { return splitLines(readFile(dir_ / "calls")); }
  // The file is never created, so no unit is left out for being our own. With the default path,
  // the control group the tests happen to run in could change the result.
  UnitOptions noOwnUnit() const { return {dir_ / "no-cgroup-file"}; }

  // The stand-in's descriptors for the call with `key`, as number -> target.
  std::map<int, std::string> descriptors(const std::string& key) const {
    std::map<int, std::string> fds;
    for (const auto& line : splitLines(readFile(dir_ / ("fds." + key)))) {
      auto arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;  // "total 0"
      // The search starts one before the arrow, which itself begins with a space. In "x 10 ->
      // /dev/null" the arrow is at 4 and the space at 1, so the number is the 2 characters from 2,
      // "10", and the target starts at 8.
      auto space = line.rfind(' ', arrow - 1);
      fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
    }
    return fds;
  }

  TempDir dir_;
  std::optional<std::string> savedPath_;
};

TEST_F(UnitsTest, ListsMatchingUnitsWithExactArguments) {
  writeFile(dir_ / "listing",
            "corvanix-a.service loaded active running A\n"
            "\xE2\x97\x8F corvanix-failed.service loaded failed failed F\n"
            "ssh.service loaded active running OpenSSH\n"
            "my-corvanix-worker.service loaded inactive dead W\n"
            "\xE2\x97\x8F corvanix-masked.service masked inactive dead M\n");
  auto got = getCorvanixServices(noOwnUnit());
  EXPECT_EQ(got.error.text(), "");
  EXPECT_EQ(got.value,
            (Names{"corvanix-a.service", "corvanix-failed.service", "my-corvanix-worker.service"}));
  EXPECT_EQ(calls(), Names{kListCall});
}

// Each line has at least 66 bytes, so the listing passes 1.3 million bytes, against 64 KiB for a
// default Linux pipe. It also takes many reads, so names cut at a buffer's end must come out
// joined.
TEST_F(UnitsTest, ReadsALargeListingWhileTheCommandRuns) {
  // Far more than a pipe holds: waiting before reading would never return.
  std::string listing;
  Names want;
  for (int i = 0; i < 20000; ++i) {
    want.push_back("corvanix-" + std::to_string(i) + ".service");
    listing +=
        want.back() + " loaded active running Corvanix worker number " + std::to_string(i) + "\n";
  }
  writeFile(dir_ / "listing", listing);
  auto got = getCorvanixServices(noOwnUnit());
  EXPECT_EQ(got.error.text(), "");
  EXPECT_EQ(got.value, want);
}

TEST_F(UnitsTest, StopAndStartPassTheUnitAsOneArgument) {
  EXPECT_EQ(stopService("corvanix-a.service").text(), "");
  EXPECT_EQ(startService("corvanix-a.service").text(), "");
  // Would run the touch if a shell stood between us and the command.
  const std::string odd = "corvanix b.service;touch " + dir_ / "ran";
  EXPECT_EQ(startService(odd).text(), "");
  EXPECT_EQ(calls(), (Names{"[stop][corvanix-a.service]", "[start][corvanix-a.service]",
                            "[start][" + odd + "]"}));
  EXPECT_FALSE(testing::pathExists(dir_ / "ran"));
}

TEST_F(UnitsTest, CommandFailures) {
  // Matching names in the listing, so a failed listing that kept its output would show.
  writeFile(dir_ / "listing", "corvanix-a.service loaded active running A\n");
  struct Case {
    const char* name;
    const char* op;  // "list", "stop" or "start"
    const char* file;
    const char* content;
    const char* want;
  } cases[] = {
      {"listing exit status", "list", "status.list-units", "3", "exit status 3"},
      {"listing status 1 drops its output", "list", "status.list-units", "1", "exit status 1"},
      {"listing killed", "list", "signal.list-units", "KILL", "signal: killed"},
      {"listing terminated", "list", "signal.list-units", "TERM", "signal: terminated"},
      {"stop exit status", "stop", "status.corvanix-a.service", "5", "exit status 5"},
      {"stop terminated", "stop", "signal.corvanix-a.service", "TERM", "signal: terminated"},
      {"start exit status", "start", "status.corvanix-a.service", "1", "exit status 1"},
      {"start killed", "start", "signal.corvanix-a.service", "KILL", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir_ / c.file, c.content);
    // A std::string, because == on two char pointers would compare addresses.
    std::string op = c.op;
    Error error;
    if (op == "list") {
      auto got = getCorvanixServices(noOwnUnit());
      EXPECT_EQ(got.value, Names{});
      error = got.error;
    } else {
      error = op == "stop" ? stopService("corvanix-a.service") : startService("corvanix-a.service");
    }
    EXPECT_EQ(error.text(), c.want);
    EXPECT_EQ(calls().size(), 1u) << "the stand-in did not run";
    // Both files go before the next row: a leftover status or signal file would fail later rows,
    // and old calls would spoil the count of one.
    ASSERT_EQ(::unlink((dir_ / c.file).c_str()), 0);
    ASSERT_EQ(::unlink((dir_ / "calls").c_str()), 0);
  }
}

TEST_F(UnitsTest, MissingCommand) {
  TempDir empty;
  setPath(empty.path() + ":/nonexistent");
  const std::string want = "exec: \"systemctl\": executable file not found in $PATH";
  auto got = getCorvanixServices(noOwnUnit());
  EXPECT_EQ(got.error.text(), want);
  EXPECT_EQ(got.value, Names{});
  EXPECT_EQ(stopService("corvanix-a.service").text(), want);
  EXPECT_EQ(startService("corvanix-a.service").text(), want);
  EXPECT_EQ(calls(), Names{});
}

TEST_F(UnitsTest, CommandsInheritOnlyTheirStandardDescriptors) {
  // Deliberately without O_CLOEXEC, as a library might open one.
  int leaked = ::open((dir_ / "listing").c_str(), O_RDONLY);
  // Numbers 0 to 2 are replaced in the child anyway, so a leak there would prove nothing.
  ASSERT_GE(leaked, 3);
  int leakedCopy = ::dup(leaked);
  ASSERT_GE(leakedCopy, 3);

  EXPECT_EQ(getCorvanixServices(noOwnUnit()).error.text(), "");
  EXPECT_EQ(stopService("corvanix-a.service").text(), "");
  EXPECT_EQ(startService("corvanix-b.service").text(), "");
  EXPECT_EQ(::close(leaked), 0);
  EXPECT_EQ(::close(leakedCopy), 0);

  struct Case {
    const char* key;
    bool outputCaptured;
  } cases[] = {{"list-units", true}, {"corvanix-a.service", false}, {"corvanix-b.service", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto fds = descriptors(c.key);
    // bash keeps the script it runs open (as fd 255, close-on-exec); that one is its own.
    std::erase_if(fds, [&](const auto& fd) { return fd.first > 2 && fd.second == standIn(); });
    // Counted before the lookups below, since operator[] on a map adds a missing key and would
    // hide a closed descriptor.
    EXPECT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_EQ(fds[2], "/dev/null");
    if (c.outputCaptured) {
      // Finding "pipe:" at position 0 is a prefix test; the rest of the target varies from run to
      // run.
      EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
    } else {
      EXPECT_EQ(fds[1], "/dev/null");
    }
  }
}

TEST_F(UnitsTest, LeavesOutTheUpdatersOwnUnitByNameAndTheUnitItRunsIn) {
  // The package's unit by its name, and a unit the updater was started in under another name.
  writeFile(dir_ / "listing",
            "corvanix-updater.service loaded active running Updater\n"
            "corvanix-a.service loaded active running A\n"
            "corvanix-helper.service loaded active running Updater, another copy\n"
            "corvanix-updater.service loaded active running Updater again\n"
            "corvanix-a.service loaded active running A again\n");
  // The packaged name is listed twice and must vanish twice, while both entries of
  // corvanix-a.service stay in place.
  const Names withoutPackaged = {"corvanix-a.service", "corvanix-helper.service",
                                 "corvanix-a.service"};
  const Names withoutBoth = {"corvanix-a.service", "corvanix-a.service"};
  struct Case {
    const char* name;
    std::optional<std::string> cgroup;  // no file at all when empty
    Names want;
  } cases[] = {
      {"unified hierarchy", "0::/system.slice/corvanix-helper.service\n", withoutBoth},
      {"hybrid host",
       "3:memory:/system.slice/corvanix-helper.service\n"
       "1:name=systemd:/system.slice/corvanix-helper.service\n"
       "0::/system.slice/corvanix-helper.service\n",
       withoutBoth},
      {"sub-group of the unit", "0::/system.slice/corvanix-helper.service/helper\n", withoutBoth},
      {"in the package's unit", "0::/system.slice/corvanix-updater.service\n", withoutPackaged},
      // A run by hand: it must not stop the service either.
      {"session scope", "0::/user.slice/user-0.slice/session-3.scope\n", withoutPackaged},
      {"unit not in the listing", "0::/system.slice/ssh.service\n", withoutPackaged},
      {"no control group file", std::nullopt, withoutPackaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without content keeps this path, not the "cgroup" file that earlier rows left behind.
    // The missing file must not turn into an error.
    UnitOptions options{dir_ / "missing"};
    if (c.cgroup) {
      options.ownCgroupFile = dir_ / "cgroup";
      writeFile(options.ownCgroupFile, *c.cgroup);
    }
    auto got = getCorvanixServices(options);
    EXPECT_EQ(got.error.text(), "");
    EXPECT_EQ(got.value, c.want);
  }
}

}  // namespace
}  // namespace corvanix
