#pragma once
// Small helpers for the project tests over the shared temporary directory.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/testing/temp_dir.hpp"

namespace halvi::project::testing {

using halvi::testing::TempDir;

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace halvi::project::testing
