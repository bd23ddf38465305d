/*
 * Checks the two pure text functions behind unit discovery against tables of literal input:
 * parseUnitListing, which turns list output into unit names, and ownUnitFromCgroup, which turns
 * control group text into one name or none. Each test loops over its own table and compares the
 * complete result, so order and duplicates count too. No command is started and no file is read.
 * Rows share no state, so one can be added or moved without touching the others.
 */
#include "units/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanix {
namespace {

using Names = std::vector<std::string>;

// White space is judged by whole UTF-8 sequences. In "corvanix-a.service\xC2\xA0loaded" the bytes
// C2 A0 decode to U+00A0, so the line splits into the name and "loaded" and is selected. A lone
// \xFF after the name splits nothing: the field then ends in FF instead of ".service" and the line
// is dropped. In front of the name the same byte leaves the suffix intact, so the name is returned
// with it.
TEST(UnitsListingTest, SelectsByFirstField) {
  struct Case {
    const char* name;
    // Some literals are cut in two after a byte escape because a hex escape takes every hex digit
    // that follows: in "\x80corvanix" the "c" would become part of the escape. New rows need the
    // same cut where the next character is a digit or a letter from a to f.
    std::string output;
    Names want;
  } cases[] = {
      {"typical listing",
       "corvanix-a.service loaded active running Corvanix A\n"
       "ssh.service        loaded active running OpenBSD Secure Shell server\n"
       "corvanix-b.service loaded inactive dead  Corvanix B\n",
       {"corvanix-a.service", "corvanix-b.service"}},
      {"word anywhere in the name",
       "corvanix-a.service loaded\nmy-corvanix-worker.service loaded\na-corvanix.service loaded\n"
       "corvanix.service loaded\n",
       {"corvanix-a.service", "my-corvanix-worker.service", "a-corvanix.service",
        "corvanix.service"}},
      {"case matters",
       "CORVANIX.service loaded\nCorvanix-a.service loaded\ncorvanix.SERVICE loaded\n",
       {}},
      {"other suffixes",
       "corvanix.socket loaded\ncorvanix.service.d loaded\ncorvanix.timer loaded\n"
       "corvanix-service loaded\ncorvanix.services loaded\n",
       {}},
      {"word only in a later field", "ssh.service loaded active running corvanix.service\n", {}},
      {"CRLF line endings",
       "corvanix-a.service loaded\r\ncorvanix-b.service loaded\r\n",
       {"corvanix-a.service", "corvanix-b.service"}},
      {"empty output", "", {}},
      {"blank lines only", "\n\n \t \r\n\n", {}},
      {"no final line feed",
       "ssh.service loaded\ncorvanix-a.service loaded",
       {"corvanix-a.service"}},
      {"leading white space",
       "   corvanix-a.service loaded\n\tcorvanix-b.service loaded\n",
       {"corvanix-a.service", "corvanix-b.service"}},
      {"tab separated", "corvanix-a.service\tloaded\tactive\n", {"corvanix-a.service"}},
      {"no-break space separated", "corvanix-a.service\xC2\xA0loaded\n", {"corvanix-a.service"}},
      {"ideographic space before and after",
       "\xE3\x80\x80"
       "corvanix-a.service\xE3\x80\x80loaded\n",
       {"corvanix-a.service"}},
      {"other Unicode spaces",
       "corvanix-a.service\xC2\x85loaded\n"
       "\xE2\x80\x87"
       "corvanix-b.service\xE2\x81\x9Floaded\n"
       "corvanix-c.service\xE1\x9A\x80loaded\n"
       "corvanix-d.service\xE2\x80\xA9loaded\n",
       {"corvanix-a.service", "corvanix-b.service", "corvanix-c.service", "corvanix-d.service"}},
      {"not white space: zero width space, unit separator",
       "corvanix-a.service\xE2\x80\x8Bx loaded\ncorvanix-b.service\x1Fx loaded\n",
       {}},
      // systemctl would read each as an option.
      {"names beginning with a hyphen-minus",
       "-corvanix-a.service loaded\n--corvanix.service loaded\n  -corvanix-b.service loaded\n"
       "corvanix-c.service loaded\n",
       {"corvanix-c.service"}},
      {"duplicates kept in order",
       "corvanix-a.service loaded x\nssh.service loaded\ncorvanix-a.service loaded y\n",
       {"corvanix-a.service", "corvanix-a.service"}},
      {"invalid byte before the name is part of it",
       "\xFF"
       "corvanix-a.service loaded\n",
       {"\xFF"
        "corvanix-a.service"}},
      {"invalid byte after the name is part of it", "corvanix-a.service\xFF loaded\n", {}},
      {"invalid byte before the load state is part of it", "corvanix-a.service \xFFloaded\n", {}},
      {"cut-off sequence before the name",
       "\xE3\x80"
       "corvanix-a.service loaded\n",
       {"\xE3\x80"
        "corvanix-a.service"}},
      // Each would be white space to a lenient decoder: a Latin-1 no-break space, overlong
      // encodings of a space, sequences cut off by the next byte or the end.
      {"lone, overlong and cut-off space bytes are not white space",
       "corvanix-a.service\xA0x loaded\ncorvanix-b.service\xC0\xA0x loaded\n"
       "corvanix-c.service\xE0\x80\xA0x loaded\ncorvanix-d.service\xE3\x80x loaded\n"
       "corvanix-e.service\xC2 loaded",
       {}},
  };
  for (const auto& c : cases) {
    // Every row fails at the same EXPECT_EQ, so this name is what tells them apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseUnitListing(c.output), c.want);
  }
}

// systemctl puts a marker before a unit that is failed, not found, masked or badly configured;
// the name follows it, and the LOAD column after the name says whether systemd could start it.
TEST(UnitsListingTest, MarkerAndLoadColumn) {
  // U+25CF is 0010 010111 001111 in binary, which UTF-8 spreads over E2, 97 and 8F. A std::string
  // lets the rows join it to a literal with +, which two plain literals do not allow.
  const std::string dot = "\xE2\x97\x8F";  // U+25CF, where the locale can show it
  // The marker moves both columns by one field. In "* corvanix-x.service loaded failed" field one
  // is the marker, field two the name and field three the LOAD column. Only one marker is skipped:
  // "* * corvanix-x.service loaded" has the name "*" and the LOAD column "corvanix-x.service", so
  // it is dropped. In "*corvanix-y.service loaded" the first field is not just a star, so all of
  // it is the name.
  struct Case {
    const char* name;
    std::string output;
    Names want;
  } cases[] = {
      {"failed unit behind the dot",
       dot + " corvanix-x.service loaded failed failed X\n",
       {"corvanix-x.service"}},
      {"failed unit behind a star",
       "* corvanix-x.service loaded failed failed X\n",
       {"corvanix-x.service"}},
      {"marker before a name without the word",
       dot + " ssh.service loaded failed failed S\n* cron.service loaded failed failed C\n",
       {}},
      {"marker before a name with the word elsewhere",
       "* my-corvanix-worker.service loaded failed failed W\n",
       {"my-corvanix-worker.service"}},
      {"marker and plain lines in order",
       "corvanix-a.service loaded active running A\n" + dot +
           " corvanix-b.service loaded failed failed B\n"
           "other.service loaded active running O\n"
           "* corvanix-c.service loaded failed failed C\n",
       {"corvanix-a.service", "corvanix-b.service", "corvanix-c.service"}},
      {"marker after leading white space",
       "  " + dot + "\tcorvanix-x.service loaded failed\n",
       {"corvanix-x.service"}},
      {"not found", dot + " corvanix-gone.service not-found inactive dead gone\n", {}},
      {"masked", dot + " corvanix-m.service masked inactive dead M\n", {}},
      {"bad setting", "* corvanix-s.service bad-setting inactive dead S\n", {}},
      {"load error", dot + " corvanix-e.service error inactive dead E\n", {}},
      {"not loaded without a marker", "corvanix-m.service masked inactive dead M\n", {}},
      {"no load column", "corvanix-a.service\n" + dot + " corvanix-b.service\n", {}},
      {"load state compared whole",
       "corvanix-a.service loaded-ish active\ncorvanix-b.service Loaded active\n"
       "corvanix-c.service unloaded\n",
       {}},
      {"marker alone", dot + "\n*\n", {}},
      // Only a whole field is the marker; a name holding it is a name.
      {"marker joined to the name",
       dot + "corvanix-x.service loaded\n*corvanix-y.service loaded\n",
       {dot + "corvanix-x.service", "*corvanix-y.service"}},
      {"one marker only", "* * corvanix-x.service loaded\n", {}},
      {"other bullets are no marker",
       "\xE2\x80\xA2 corvanix-x.service loaded\n\xE2\x97\x8B corvanix-y.service loaded\n",
       {}},
      {"marker before a hyphen-minus name", "* -corvanix-x.service loaded failed\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseUnitListing(c.output), c.want);
  }
}

// The path starts after the second colon of a line, so the later colon in
// "0::/system.slice/a:b.service" belongs to the unit name. A "name=systemd" line below its root
// decides alone: with "/init.scope" there, the result is empty although the "0::" line names
// b.service. At its root, "9:name=systemd:/", it decides nothing and the "0::" line is used. Other
// hierarchies, such as "4:cpu,cpuacct:", are passed over even when they name a service.
TEST(UnitsListingTest, OwnUnitFromControlGroup) {
  struct Case {
    const char* name;
    std::string content;
    // Empty means no service unit was found; getCorvanixServices then leaves out only the packaged
    // name.
    std::string want;
  } cases[] = {
      {"unified hierarchy", "0::/system.slice/corvanix-updater.service\n",
       "corvanix-updater.service"},
      {"no final line feed", "0::/system.slice/corvanix-updater.service",
       "corvanix-updater.service"},
      {"sub-group of the service", "0::/system.slice/corvanix-updater.service/init\n",
       "corvanix-updater.service"},
      {"session scope", "0::/user.slice/user-0.slice/session-3.scope\n", ""},
      {"root group", "0::/\n", ""},
      {"bare suffix is no unit", "0::/system.slice/.service\n", ""},
      {"hybrid host",
       "12:pids:/system.slice/other.service\n"
       "1:name=systemd:/system.slice/corvanix-updater.service\n"
       "0::/system.slice/corvanix-updater.service\n",
       "corvanix-updater.service"},
      {"systemd hierarchy wins over the unified one",
       "1:name=systemd:/system.slice/a.service\n0::/system.slice/b.service\n", "a.service"},
      {"systemd hierarchy in a scope", "1:name=systemd:/init.scope\n0::/system.slice/b.service\n",
       ""},
      {"unified systemd beside an unused systemd hierarchy",
       "9:name=systemd:/\n4:memory:/\n0::/system.slice/corvanix-updater.service\n",
       "corvanix-updater.service"},
      {"controller hierarchies alone", "4:cpu,cpuacct:/system.slice/a.service\n", ""},
      {"path holding colons", "0::/system.slice/a:b.service\n", "a:b.service"},
      {"empty", "", ""},
      {"not a control group file", "hello\n\xFF\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact name matters: getCorvanixServices removes list entries equal to it, so a leftover
    // slash or line feed would remove nothing.
    EXPECT_EQ(ownUnitFromCgroup(c.content), c.want);
  }
}

}  // namespace
}  // namespace corvanix
