#pragma once
// Random identifiers from the system's cryptographic source. Every caller
// gets an error when the source fails, never a weaker or repeated value.
#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace halvi {

// `count` random bytes as 2 * count lowercase hex digits.
Result<std::string> random_hex(std::size_t count);

// A random version-4 UUID, hyphenated lowercase.
Result<std::string> random_uuid();

}  // namespace halvi
