#pragma once
// The shared test files, as the persistence tests name them.
#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace halvi::persistence::testing {

using halvi::testing::TempDir;

using halvi::testing::read_file;
using halvi::testing::write_file;

}  // namespace halvi::persistence::testing
