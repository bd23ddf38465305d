#pragma once

#include <chrono>
#include <functional>

#include "driver/notifier.h"
#include "log/update_log.h"

namespace corvanix {

// "Manual" when `fd` is a character device (a terminal, or the null device), else
// "Scheduled/Background", also when its type can't be obtained (e.g. it is closed).
const char* runModeLabel(int fd);

// Points each closed descriptor among 0, 1 and 2 at the null device, so that no file the
// program opens later takes one of those numbers and receives stray output.
void reserveStandardDescriptors();

// Undoes the signal state a parent may pass on that breaks this program: SIGCHLD ignored
// (the kernel then reaps every command itself, so waiting for one fails) goes back to its
// default action, and no signal stays blocked. Every other disposition stays as inherited,
// so a run under nohup keeps ignoring SIGHUP; those ignored are noted as ignored at start
// (noteSignalsIgnoredAtStart), and the commands it runs keep ignoring them too.
void resetInheritedSignals();

// Runs `check` between the loop's log lines, pausing `pause` after each; `checks` < 0 runs
// for ever, otherwise that many times. The pause wakes as often as `notifier`'s watchdog
// needs to be told the process is alive, and still lasts `pause` in all.
void runCheckLoop(UpdateLog& log, const std::function<void()>& check,
                  std::chrono::milliseconds pause, Notifier& notifier, long checks = -1);

}  // namespace corvanix
