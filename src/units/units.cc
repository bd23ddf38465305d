#include "units/units.h"

#include <fcntl.h>

#include <string>
#include <vector>

#include "posix/file.h"
#include "units/listing.h"
#include "units/subprocess.h"

namespace corvanix {
namespace {

// The unit this process runs in, or empty. Unreadable is not an error: outside a service
// (a shell, a test) there is nothing to leave out.
std::string ownUnit(const std::string& cgroupFile) {
  auto opened = openFile(cgroupFile, O_RDONLY);
  if (opened.error) return {};
  std::string content;
  char buffer[4096];
  for (;;) {
    // Files under /proc report size 0, so read to the end instead of by size.
    auto got = readSome(opened.value.get(), buffer, sizeof buffer, cgroupFile);
    if (got.error) return {};
    if (got.value == 0) break;
    content.append(buffer, got.value);
  }
  return ownUnitFromCgroup(content);
}

}  // namespace

Result<std::vector<std::string>> getCorvanixServices(const UnitOptions& options) {
  auto listed = runCapturingOutput({settings::kServiceManager, "list-units", "--type=service",
                                    "--all", "--no-pager", "--no-legend"});
  if (listed.error) return {{}, std::move(listed.error)};
  std::vector<std::string> units = parseUnitListing(listed.value);
  // Stopping the unit we run in would end this process halfway through an update; stopping
  // the service from a run by hand would take away the updater that repairs what the run
  // leaves behind.
  std::erase(units, std::string(settings::kOwnUnitName));
  std::string own = ownUnit(options.ownCgroupFile);
  if (!own.empty()) std::erase(units, own);
  return {std::move(units), Error()};
}

Error stopService(const std::string& unit) {
  return runQuietly({settings::kServiceManager, "stop", unit});
}

Error startService(const std::string& unit) {
  return runQuietly({settings::kServiceManager, "start", unit});
}

}  // namespace corvanix
