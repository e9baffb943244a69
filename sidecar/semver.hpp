#pragma once
// Semantic versions (2.0.0) and their order, with build metadata as the
// last tie-break (a version with build metadata after the same without).
#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvi::sidecar {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  std::vector<std::string> build;
  std::string text() const;
};

// The error says what was wrong ("unexpected character 'v' ...").
Result<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace halvi::sidecar
