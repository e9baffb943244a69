#pragma once
// Path comparisons by component, never by text.
#include <filesystem>
#include <optional>

namespace halvi::project {

// Same path component by component ("a/b", "a/b/" and "a/./b" are equal).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The rest of `path` below `root` (component-wise prefix), or none when
// `path` is not under `root`. The root itself gives an empty path.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& root, const std::filesystem::path& path);
// Whether `candidate`, with `..` and existing symbolic links resolved, lies
// inside `root` (or is `root`).
bool path_resolves_inside(const std::filesystem::path& root, const std::filesystem::path& candidate);

}  // namespace halvi::project
