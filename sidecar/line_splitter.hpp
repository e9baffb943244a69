#pragma once
// Splits a byte stream into lines: a line feed ends a line and a carriage
// return directly before it is dropped; a lone carriage return stays. Lines
// come out as valid UTF-8 (ill-formed bytes become U+FFFD).
#include <string>
#include <string_view>
#include <vector>

namespace halvi::sidecar {

class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}
  std::vector<std::string> feed(std::string_view bytes);
  // The last line when the stream ended without a line feed.
  std::vector<std::string> finish();

 private:
  std::string pending_;
  size_t max_line_;
};

}  // namespace halvi::sidecar
