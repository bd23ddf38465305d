#pragma once

// The record of the units an installation has stopped: written before the first stop and
// removed when the installation ends, so that when one is cut short (killed, crashed,
// restarted) the next check of any updater starts those units again.
//
// Its text is the unit names in stopping order, each followed by a line feed, and nothing
// else. A name is a service unit's: it ends in ".service", is at most 256 bytes long, holds
// no control byte (so no line feed, carriage return or NUL) and does not begin with "-",
// which systemctl would take for an option. A record that breaks any of these rules, is
// empty, or is larger than settings::kRecoveryRecordLimit is refused whole: none of it is
// trusted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "log/update_log.h"

namespace corvanix {

// The record's text for `units`. Error: "unit name <name>: <rule broken>", the name made
// printable, when a name can't be recorded.
Result<std::string> formatStoppedUnits(const std::vector<std::string>& units);

// The unit names in `text`. Error: the first rule broken, such as "line 2 is empty",
// "no line feed at the end", "line 1 holds a control byte".
Result<std::vector<std::string>> parseStoppedUnits(std::string_view text);

// Writes the record for `units` to `path` whole: into "<path>.tmp", flushed, then renamed
// over `path`; a reader sees the old record, the new one or none, never part of one. The
// folder is made (settings::kStateDirectoryMode) when missing. Errors: the failed step's
// "<op> <path>: <cause>", or formatStoppedUnits's.
Error writeStoppedUnits(const std::string& path, const std::vector<std::string>& units);

// What readStoppedUnits found at the record's path.
struct [[nodiscard]] StoppedUnitsRead {
  // The units recorded; no value when there is no record, or when it can't be used.
  std::optional<std::vector<std::string>> units;
  // Why a record that is there can't be used: "parse <path>: <cause>" when parseStoppedUnits
  // refuses it, "open <path>: not a regular file" for a FIFO or a device (never waited on),
  // "read <path>: is a directory"; or, with `unreadable`, the failed call's "<op> <path>:
  // <cause>".
  Error error;
  // The record could not be opened or read (too many open files, no memory, a disk error):
  // what it names is unknown, and it may still be read later, unlike one refused.
  bool unreadable = false;
};

// The record at `path`.
StoppedUnitsRead readStoppedUnits(const std::string& path);

// Removes the record at the end of an installation; a failure other than its absence is
// logged as a warning.
void forgetStoppedUnits(UpdateLog& log, const std::string& path);

}  // namespace corvanix
