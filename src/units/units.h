#pragma once

// The managed program's systemd units, found and driven through "systemctl".

#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "settings.h"

namespace corvanix {

struct UnitOptions {
  // Where this process's own control group is read from; its unit is never managed.
  std::string ownCgroupFile = settings::kOwnCgroupFile;
};

// Lists the service units and returns, in listing order, the loaded ones whose name contains
// "corvanix" and ends in ".service" (see parseUnitListing), less the updater's own unit by
// name (settings::kOwnUnitName) and the unit this process runs in. On failure the list is
// empty and the error is "exit status N", "signal: NAME" or the exec error.
Result<std::vector<std::string>> getCorvanixServices(const UnitOptions& options = {});

// "systemctl stop UNIT" / "systemctl start UNIT"; empty error on exit status 0.
Error stopService(const std::string& unit);
Error startService(const std::string& unit);

}  // namespace corvanix
