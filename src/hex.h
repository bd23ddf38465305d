#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace corvanix {

enum class HexCase { kLower, kUpper };

// Appends the two hexadecimal digits of `byte`, high digit first.
void appendHex(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower);

// Two digits for each byte, in the order given.
std::string hexText(std::span<const unsigned char> bytes, HexCase letters = HexCase::kLower);

}  // namespace corvanix
