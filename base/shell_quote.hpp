#pragma once
// Quoting for a POSIX shell.
#include <string>
#include <string_view>

namespace halvi {

// One shell word that stands for exactly `text`, always quoted ("''" for
// the empty text); a quote inside is written as '"'"'.
std::string shell_single_quote(std::string_view text);

}  // namespace halvi
