#pragma once
// The shared per-test directory and small file helpers for the persistence tests.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/testing/temp_dir.hpp"

namespace halvi::persistence::testing {

using halvi::testing::TempDir;

// nullopt when the file cannot be read (absent included).
inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace halvi::persistence::testing
