#include "units/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanix {
namespace {

using Names = std::vector<std::string>;

TEST(UnitsListingTest, SelectsByFirstField) {
  struct Case {
    const char* name;
    std::string output;
    Names want;
  } cases[] = {
      {"typical listing",
       "corvanix-a.service loaded active running Corvanix A\n"
       "ssh.service        loaded active running OpenBSD Secure Shell server\n"
       "corvanix-b.service loaded inactive dead  Corvanix B\n",
       {"corvanix-a.service", "corvanix-b.service"}},
      {"failed-unit marker is the first field",
       "\xE2\x97\x8F corvanix-x.service loaded failed failed X\n* corvanix-y.service loaded\n",
       {}},
      {"word anywhere in the name",
       "corvanix-a.service\nmy-corvanix-worker.service\na-corvanix.service\ncorvanix.service\n",
       {"corvanix-a.service", "my-corvanix-worker.service", "a-corvanix.service",
        "corvanix.service"}},
      {"case matters", "CORVANIX.service loaded\nCorvanix-a.service\ncorvanix.SERVICE\n", {}},
      {"other suffixes",
       "corvanix.socket\ncorvanix.service.d\ncorvanix.timer\ncorvanix-service\ncorvanix.services\n",
       {}},
      {"word only in a later field", "ssh.service loaded active running corvanix.service\n", {}},
      {"CRLF line endings",
       "corvanix-a.service loaded\r\ncorvanix-b.service\r\n",
       {"corvanix-a.service", "corvanix-b.service"}},
      {"empty output", "", {}},
      {"blank lines only", "\n\n \t \r\n\n", {}},
      {"no final line feed", "ssh.service\ncorvanix-a.service loaded", {"corvanix-a.service"}},
      {"leading white space",
       "   corvanix-a.service loaded\n\tcorvanix-b.service\n",
       {"corvanix-a.service", "corvanix-b.service"}},
      {"tab separated", "corvanix-a.service\tloaded\tactive\n", {"corvanix-a.service"}},
      {"no-break space separated", "corvanix-a.service\xC2\xA0loaded\n", {"corvanix-a.service"}},
      {"ideographic space before and after",
       "\xE3\x80\x80"
       "corvanix-a.service\xE3\x80\x80loaded\n",
       {"corvanix-a.service"}},
      {"other Unicode spaces",
       "corvanix-a.service\xC2\x85x\n"
       "\xE2\x80\x87"
       "corvanix-b.service\xE2\x81\x9Fx\n"
       "corvanix-c.service\xE1\x9A\x80x\n"
       "corvanix-d.service\xE2\x80\xA9x\n",
       {"corvanix-a.service", "corvanix-b.service", "corvanix-c.service", "corvanix-d.service"}},
      {"not white space: zero width space, unit separator",
       "corvanix-a.service\xE2\x80\x8Bx\ncorvanix-b.service\x1Fx\n",
       {}},
      // systemctl would read each as an option.
      {"names beginning with a hyphen-minus",
       "-corvanix-a.service loaded\n--corvanix.service\n  -corvanix-b.service x\n"
       "corvanix-c.service\n",
       {"corvanix-c.service"}},
      {"duplicates kept in order",
       "corvanix-a.service x\nssh.service\ncorvanix-a.service y\n",
       {"corvanix-a.service", "corvanix-a.service"}},
      {"invalid byte before the name is part of it",
       "\xFF"
       "corvanix-a.service loaded\n",
       {"\xFF"
        "corvanix-a.service"}},
      {"invalid byte after the name is part of it", "corvanix-a.service\xFF loaded\n", {}},
      {"cut-off sequence before the name",
       "\xE3\x80"
       "corvanix-a.service loaded\n",
       {"\xE3\x80"
        "corvanix-a.service"}},
      // Each would be white space to a lenient decoder: a Latin-1 no-break space, overlong
      // encodings of a space, sequences cut off by the next byte or the end.
      {"lone, overlong and cut-off space bytes are not white space",
       "corvanix-a.service\xA0x\ncorvanix-b.service\xC0\xA0x\ncorvanix-c.service\xE0\x80\xA0x\n"
       "corvanix-d.service\xE3\x80x\ncorvanix-e.service\xC2",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseUnitListing(c.output), c.want);
  }
}

TEST(UnitsListingTest, OwnUnitFromControlGroup) {
  struct Case {
    const char* name;
    std::string content;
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
    EXPECT_EQ(ownUnitFromCgroup(c.content), c.want);
  }
}

}  // namespace
}  // namespace corvanix
