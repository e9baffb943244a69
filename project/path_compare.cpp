/*
 * Compares paths as lists of components, so "/a/bc" is not below "/a/b", and builds the
 * link-resolving containment test on the same prefix comparison.
 */
#include "project/path_compare.hpp"

#include <vector>

namespace halvi::project {
namespace fs = std::filesystem;

namespace {

// Components without "." and empty trailing parts; ".." is kept as is.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::optional<fs::path> path_below(const fs::path& root, const fs::path& path) {
  auto r = components(root), p = components(path);
  // The size test must come first, because std::equal reads r.size() components from `p`.
  if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  fs::path rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) rest /= p[i];
  return rest;
}

bool path_resolves_inside(const fs::path& root, const fs::path& candidate) {
  std::error_code ec1, ec2;
  auto r = fs::weakly_canonical(fs::absolute(root, ec1), ec1);
  auto c = fs::weakly_canonical(fs::absolute(candidate, ec2), ec2);
  // If either side fails to resolve, both are compared by spelling, so a resolved path is not set
  // against an unresolved one.
  if (ec1 || ec2) {
    r = fs::absolute(root, ec1).lexically_normal();
    c = fs::absolute(candidate, ec2).lexically_normal();
  }
  auto rest = path_below(r, c);
  if (!rest) return false;
  for (const auto& part : *rest)
    if (part == "..") return false;
  return true;
}

}  // namespace halvi::project
