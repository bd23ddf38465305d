#pragma once

#include <string>

#include "error.h"

namespace corvanix {

// The SHA-256 of the file's whole content as 64 lowercase hex digits, read in pieces.
// On failure the text is empty and the error is "open|read <path>: <cause>". Anything but a
// regular file (a FIFO, a device, a link to one) fails at once: "open <path>: not a regular
// file".
Result<std::string> getHash(const std::string& path);

}  // namespace corvanix
