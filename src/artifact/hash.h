#pragma once

#include <string>

#include "error.h"

namespace corvanix {

// The SHA-256 of the file's whole content as 64 lowercase hex digits, read in pieces.
// On failure the text is empty and the error is "open|read <path>: <cause>".
Result<std::string> getHash(const std::string& path);

}  // namespace corvanix
