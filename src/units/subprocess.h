#pragma once

// Running a command to its end without a shell: looked up through PATH, started with an
// explicit argument vector, its standard input and error on the null device, and none of our
// descriptors above 2 left open in it. It starts with no signal blocked, the signals noted as
// ignored at start (signalsIgnoredAtStart) still ignored, and every other one at its default
// action.

#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace corvanix {

// The first "DIR/file" that is a regular file we may execute, trying each directory of
// `searchPath` (a $PATH value) in order. Only absolute directories are tried: empty and
// relative entries, which would name the working directory, are skipped.
// A `file` holding a "/" is returned as it is. Error, also for an empty `searchPath`:
// exec: "FILE": executable file not found in $PATH
Result<std::string> lookPath(const std::string& file, std::string_view searchPath);

// The lower-case description of signal `sig` ("killed", "segmentation fault"), or
// "signal N" for one the system has no description for (the real-time signals).
std::string signalName(int sig);

// A waitpid() status as an error: empty for exit status 0, else "exit status N" or
// "signal: NAME" (see signalName).
Error waitStatusError(int status);

// Runs argv[0], looked up through the process's $PATH, with arguments argv[1..] and this
// process's environment, and waits for it. Its standard output is read whole while it runs
// and returned. On failure (not started, non-zero exit status, ended by a signal) the output
// is dropped and the error is the lookup error, "fork/exec PATH: CAUSE", or a waitStatusError.
// Waits as long as the command runs.
Result<std::string> runCapturingOutput(const std::vector<std::string>& argv);

// As runCapturingOutput, with the command's standard output on the null device as well.
Error runQuietly(const std::vector<std::string>& argv);

}  // namespace corvanix
