#pragma once

// The text handling behind unit discovery, kept free of I/O so it can be tested and fuzzed
// on its own.

#include <string>
#include <string_view>
#include <vector>

namespace corvanix {

// The unit names picked from "systemctl list-units" output. The output is cut at every "\n";
// each piece is split into fields at runs of Unicode white space (bytes that are not valid
// UTF-8 are never white space). The name is the first field, or the second when the first is
// systemctl's marker ("\u25CF" or "*"); the field after the name is the LOAD column. A piece
// is selected when its LOAD column is "loaded" and its name contains "corvanix" and ends in
// ".service", compared as bytes, unless the name begins with "-". Names are returned in output
// order, duplicates kept. Accepts any bytes.
std::vector<std::string> parseUnitListing(std::string_view output);

// The service unit named by a control group file's content (/proc/PID/cgroup): the path of
// the "name=systemd" hierarchy when there is one below its root (cgroup v1 and hybrid hosts),
// else of the unified "0::" hierarchy. The unit is the last path component ending in
// ".service", so "/system.slice/a.service/init" gives "a.service". Empty when no line names a
// service unit (a scope, the root, unreadable content).
std::string ownUnitFromCgroup(std::string_view content);

}  // namespace corvanix
