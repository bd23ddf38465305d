/*
 * Pins the two conventions callers depend on: an Error without text means success, and file errors
 * read as operation, path and lower-case cause.
 */
#include "errors.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace corvanix {
namespace {

TEST(ErrorTest, EmptyMeansSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  // The conversion to bool is true on failure, the opposite of ok(). It is explicit, so it needs
  // the cast here.
  EXPECT_FALSE(static_cast<bool>(ok));
  Error failed = Error::withText("bad status: 404 Not Found");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(static_cast<bool>(failed));
}

// The system's own texts begin with a capital, as in "Is a directory", so these rows also check
// the lower-casing.
TEST(ErrorTest, FileErrorTexts) {
  struct Case {
    const char* name;
    Error error;
    const char* want;
  } cases[] = {
      {"open missing", fileError("open", "/usr/bin/corvanix", ENOENT),
       "open /usr/bin/corvanix: no such file or directory"},
      {"open denied", fileError("open", "/root/corvanix_update.log", EACCES),
       "open /root/corvanix_update.log: permission denied"},
      {"write full", fileError("write", "/usr/bin/corvanix.tmp", ENOSPC),
       "write /usr/bin/corvanix.tmp: no space left on device"},
      {"chmod read-only", fileError("chmod", "/usr/bin/corvanix", EROFS),
       "chmod /usr/bin/corvanix: read-only file system"},
      {"rename into directory", renameError("/usr/bin/corvanix.tmp", "/usr/bin/corvanix", EISDIR),
       "rename /usr/bin/corvanix.tmp /usr/bin/corvanix: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.want);
  }
}

}  // namespace
}  // namespace corvanix
