#pragma once
#include <string>
#include <string_view>

namespace halvi {

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as is.
std::string percent_decode(std::string_view s);

}  // namespace halvi
