/*
 * Wraps text in single quotes, stepping out of them for each embedded quote.
 */
#include "base/shell_quote.hpp"

namespace halvi {

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += "'";
  return out;
}

}  // namespace halvi
