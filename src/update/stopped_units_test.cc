#include "update/stopped_units.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings.h"
#include "test_support.h"

namespace corvanix {
namespace {

using testing::pathExists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using Names = std::vector<std::string>;

// The NUL case passes its length, 10 + 11 = 21, because a string made from the literal alone would
// end at the NUL. The oversized case is 65536 - 8 + 9 = 65537 bytes, one past the limit; its only
// name is too long as well, so the cause expected shows that the size is checked before any line.
TEST(StoppedUnitsTest, ParseTakesOneNamePerLineOrRefusesTheWholeRecord) {
  // The suffix is 8 bytes, so 248 more reach the limit exactly; the later case with one more "x"
  // has 257 and is refused.
  const std::string longName = std::string(248, 'x') + ".service";  // 256 bytes
  struct Case {
    const char* name;
    std::string text;
    Names units;        // when accepted
    const char* cause;  // when refused
  } cases[] = {
      {"one unit", "corvanix-a.service\n", {"corvanix-a.service"}, nullptr},
      {"order and duplicates kept",
       "b.service\na.service\nb.service\n",
       {"b.service", "a.service", "b.service"},
       nullptr},
      {"names at the length limit, any other bytes",
       longName + "\nw\xC3\xA9@x:y.service\n",
       {longName, "w\xC3\xA9@x:y.service"},
       nullptr},
      {"empty", "", {}, "it is empty"},
      {"cut short: no final line feed", "a.service\nb.serv", {}, "no line feed at the end"},
      {"one name without its line feed", "a.service", {}, "no line feed at the end"},
      {"empty line between", "a.service\n\nb.service\n", {}, "line 2 is empty"},
      {"only a line feed", "\n", {}, "line 1 is empty"},
      {"NUL byte in a name",
       std::string("a.service\nb\0.service\n", 21),
       {},
       "line 2 holds a control byte"},
      {"carriage return", "a.service\r\n", {}, "line 1 holds a control byte"},
      {"tab", "a\t.service\n", {}, "line 1 holds a control byte"},
      {"not a service", "a.service\ncorvanix.socket\n", {}, "line 2 is not a service unit's name"},
      {"the suffix alone", ".service\n", {}, "line 1 is not a service unit's name"},
      {"name too long", "x" + longName + "\n", {}, "line 1 is longer than 256 bytes"},
      {"read as an option by systemctl",
       "a.service\n--now.service\n",
       {},
       "line 2 begins with \"-\""},
      {"a hyphen-minus inside a name", "a-.service\n", {"a-.service"}, nullptr},
      {"larger than the limit",
       std::string(settings::kRecoveryRecordLimit - 8, 'a') + ".service\n",
       {},
       "it is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseStoppedUnits(c.text);
    // A null cause marks a case that must be accepted.
    if (c.cause == nullptr) {
      EXPECT_TRUE(got.error.ok()) << got.error.text();
      EXPECT_EQ(got.value, c.units);
    } else {
      EXPECT_EQ(got.error.text(), c.cause);
      // Good lines before the broken one are dropped too: "a.service\nb.serv" must not give back
      // a.service.
      EXPECT_TRUE(got.value.empty());
    }
  }
}

TEST(StoppedUnitsTest, FormatWritesWhatParseReadsBackAndRefusesWhatItCouldNot) {
  // One unit is listed twice, so dropping duplicates or sorting the names would fail the
  // comparison.
  const Names units = {"corvanix-a.service", "my-corvanix-worker.service", "corvanix-a.service"};
  auto text = formatStoppedUnits(units);
  ASSERT_TRUE(text.error.ok()) << text.error.text();
  EXPECT_EQ(text.value, "corvanix-a.service\nmy-corvanix-worker.service\ncorvanix-a.service\n");
  EXPECT_EQ(parseStoppedUnits(text.value).value, units);

  // An empty name prints as nothing, which leaves two spaces in its message.
  struct Case {
    const char* name;
    Names units;
    const char* error;
  } refused[] = {
      {"line feed", {"a.service", "b\n.service"}, "unit name b holds a control byte"},
      {"empty", {""}, "unit name  is empty"},
      {"control byte", {"a\x01.service"}, "unit name a\\x01.service holds a control byte"},
      {"option", {"a.service", "-a.service"}, "unit name -a.service begins with \"-\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = formatStoppedUnits(c.units);
    // The name is cut at its line feed (it is printed as outside text would be).
    EXPECT_EQ(got.error.text(), c.error);
    // In the cases with a good first name, the line already built for it must not come back beside
    // the error.
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(StoppedUnitsTest, WriteMakesThePrivateFolderAndReplacesTheRecordWhole) {
  TempDir dir;
  const std::string path = dir / "state/stopped-units";
  ::umask(0);
  // With the umask at 0 no permission bits are masked off, so the modes checked below are those
  // the write itself asked for.
  Error e = writeStoppedUnits(path, {"a.service", "b.service"});
  ::umask(022);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(readFile(path), "a.service\nb.service\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(pathExists(path + ".tmp"));

  // A later record replaces the earlier one: a new inode, never the old one rewritten.
  const ino_t first = st.st_ino;
  // The folder exists this time, so this also shows that making it again is no error.
  ASSERT_TRUE(writeStoppedUnits(path, {"c.service"}).ok());
  EXPECT_EQ(readFile(path), "c.service\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The old record still holds its inode while the temporary file is created, so the new file
  // can't be given the same number by reuse.
  EXPECT_NE(st.st_ino, first);

  auto read = readStoppedUnits(path);
  ASSERT_TRUE(read.error.ok()) << read.error.text();
  EXPECT_FALSE(read.unreadable);
  ASSERT_TRUE(read.units.has_value());
  EXPECT_EQ(*read.units, Names{"c.service"});
}

TEST(StoppedUnitsTest, WriteFailuresNameTheStepAndLeaveNothingBehind) {
  TempDir dir;
  // The folder's place is taken by a file.
  writeFile(dir / "state", "");
  EXPECT_EQ(writeStoppedUnits(dir / "state/stopped-units", {"a.service"}).text(),
            "mkdir " + dir / "state" + ": file exists");

  // Something is there that can't be looked at (a symbolic link to itself): what stopped the
  // look is told, not only that a name is there.
  std::filesystem::create_symlink("loop", dir / "loop");
  EXPECT_EQ(writeStoppedUnits(dir / "loop/stopped-units", {"a.service"}).text(),
            "stat " + dir / "loop" + ": too many levels of symbolic links");

  // The record's place is taken by a non-empty directory: the rename fails.
  std::filesystem::create_directories(dir / "run/stopped-units/x");
  EXPECT_EQ(writeStoppedUnits(dir / "run/stopped-units", {"a.service"}).text(),
            "rename " + dir / "run/stopped-units.tmp" + " " + dir / "run/stopped-units" +
                ": is a directory");
  EXPECT_FALSE(pathExists(dir / "run/stopped-units.tmp"));

  // A name that can't be one line: nothing is written at all.
  EXPECT_FALSE(writeStoppedUnits(dir / "other", {"a\n.service"}).ok());
  EXPECT_FALSE(pathExists(dir / "other"));
  EXPECT_FALSE(pathExists(dir / "other.tmp"));
}

TEST(StoppedUnitsTest, ReadTellsNoRecordFromOneItCannotReadOrTrust) {
  TempDir dir;
  auto none = readStoppedUnits(dir / "stopped-units");
  // No record is not a failure: a caller tells it from a usable one only by `units` having no
  // value.
  EXPECT_TRUE(none.error.ok()) << none.error.text();
  EXPECT_FALSE(none.units.has_value());
  EXPECT_FALSE(none.unreadable);

  // Refused: what is there can never be a record.
  ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "a-directory");
  writeFile(dir / "cut", "a.service\nb.ser");
  // Far larger than a record: refused without reading it all.
  writeFile(dir / "huge", std::string(4 << 20, 'a'));
  // The FIFO is turned away at the open, hence "open"; a directory can be opened for reading, so
  // it is refused by the check after that and says "read".
  struct Case {
    std::string name;
    std::string error;
  } refused[] = {
      {"a-fifo", "open " + dir / "a-fifo" + ": not a regular file"},
      {"a-directory", "read " + dir / "a-directory" + ": is a directory"},
      {"cut", "parse " + dir / "cut" + ": no line feed at the end"},
      {"huge", "parse " + dir / "huge" + ": it is larger than 65536 bytes"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto read = readStoppedUnits(dir / c.name);
    // For "huge", full reads of 4096 bytes reach 65536 after 16 rounds, which is still within the
    // limit; the 17th makes 69632 and ends the loop, well short of the file's 4194304 bytes.
    EXPECT_EQ(read.error.text(), c.error);
    EXPECT_FALSE(read.units.has_value());
    // recoverInterruptedInstallation removes a refused record but keeps an unreadable one, so a
    // wrong flag here would either lose the names of stopped units or keep a useless record.
    EXPECT_FALSE(read.unreadable);
  }

  // Not read at all: it may yet be, so it is told apart from one refused.
  writeFile(dir / "stopped-units", "a.service\n");
  // Declared outside the block so that the result can be checked after `exhausted` is gone.
  StoppedUnitsRead unread;
  {
    testing::NoFreeDescriptors exhausted;
    unread = readStoppedUnits(dir / "stopped-units");
  }
  EXPECT_EQ(unread.error.text(), "open " + dir / "stopped-units" + ": too many open files");
  // lstat and stat need no descriptor, so the path is still seen to be a regular file, and the
  // failed open counts as one that may pass.
  EXPECT_TRUE(unread.unreadable);
  EXPECT_FALSE(unread.units.has_value());
}

}  // namespace
}  // namespace corvanix
