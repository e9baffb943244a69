#pragma once
// Where the running program's own files are. Installed, the shipped resources
// lie in the data directory the install rules chose, found relative to the
// program so that a prefix or a staging directory moves them together; run
// from the build tree, in the "resources" link the build puts beside it.
#include <filesystem>

#include "base/result.hpp"

namespace halvi {

// The running executable, links resolved. The error is the cause only.
Result<std::filesystem::path> executable_path();

// The installed resource directory relative to the installed program's
// directory, as the install rules were configured.
std::filesystem::path installed_resources_relative();

// The resource directory of a program that lies in `program_dir`: the
// installed layout's when it exists, else the build tree's, else the
// installed layout's (unchecked).
std::filesystem::path resource_dir_of(const std::filesystem::path& program_dir);

// The running program's resource directory.
Result<std::filesystem::path> resource_dir();

// The guard program of child process groups, beside the running program.
Result<std::filesystem::path> group_guard_program();

}  // namespace halvi
