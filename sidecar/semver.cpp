/*
 * Parses semantic versions strictly, orders them and writes them back as text. Parsing consumes a
 * view from the left: each numeric part removes its own digits, the caller removes the separators,
 * and whatever remains at the end is an error. The order goes through the three numbers, then the
 * pre-release list, then the build list, with both lists sharing one comparison.
 */
#include "sidecar/semver.hpp"

#include <fmt/format.h>

namespace halvi::sidecar {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  // An empty string does not count as digits.
  return !s.empty();
}

// Advances the caller's view past the digits it read and leaves the separator in place. On failure
// the view is unchanged.
Result<unsigned long long> number(std::string_view& s, const char* part) {
  if (s.empty()) return fail(fmt::format("empty string, expected a {} version number", part));
  if (!is_digit(s.front()))
    return fail(fmt::format("unexpected character '{}' while parsing {} version number", s.front(), part));
  size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  if (n > 1 && s.front() == '0') return fail(fmt::format("invalid leading zero in {} version number", part));
  // The largest 19-digit number, 9999999999999999999, fits in 64 bits, so stoull below cannot go
  // out of range. Any 20-digit number is refused by length alone.
  if (n > 19) return fail(fmt::format("value of {} version number exceeds the limit", part));
  unsigned long long v = std::stoull(std::string(s.substr(0, n)));
  s.remove_prefix(n);
  return v;
}

// Pre-release identifiers are compared as numbers where they are digits, so
// a leading zero is refused there; build metadata is opaque.
enum class Identifiers { PreRelease, BuildMetadata };

Result<std::vector<std::string>> identifiers(std::string_view s, Identifiers kind, const char* what) {
  const bool numeric_rules = kind == Identifiers::PreRelease;
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty list, a doubled dot and a trailing dot: "rc." yields "rc" and then an empty
    // identifier.
    if (id.empty()) return fail(fmt::format("empty identifier segment in {}", what));
    for (char c : id)
      if (!is_ident_char(c)) return fail(fmt::format("unexpected character '{}' in {}", c, what));
    // "01" is refused, while "0" and "0a" are accepted.
    if (numeric_rules && all_digits(id) && id.size() > 1 && id.front() == '0')
      return fail(fmt::format("invalid leading zero in {} identifier", what));
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers below alphanumeric ones; numbers by value, the rest
// by ASCII order; a shorter list that is a prefix comes first.
std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      // Pre-release numbers have no leading zeros, so the longer one is the larger: "10" comes
      // after "9", which plain text order would reverse. Comparing text also avoids any limit on
      // their size.
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i] <=> b[i]; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}
}  // namespace

Result<SemVer> parse_semver(std::string_view s) {
  SemVer v;
  v.major = TRY(number(s, "major"));
  if (s.empty() || s.front() != '.') return fail("unexpected end of input while parsing minor version number");
  s.remove_prefix(1);
  v.minor = TRY(number(s, "minor"));
  if (s.empty() || s.front() != '.') return fail("unexpected end of input while parsing patch version number");
  s.remove_prefix(1);
  v.patch = TRY(number(s, "patch"));
  if (!s.empty() && s.front() == '-') {
    s.remove_prefix(1);
    // The plus sign is looked for first because identifiers would refuse it. "1.2.3-rc.1+b5" gives
    // the list rc, 1 and leaves "+b5" for the next step.
    auto plus = s.find('+');
    v.pre = TRY(identifiers(s.substr(0, plus), Identifiers::PreRelease, "pre-release"));
    s = plus == std::string_view::npos ? std::string_view{} : s.substr(plus);
  }
  if (!s.empty() && s.front() == '+') {
    v.build = TRY(identifiers(s.substr(1), Identifiers::BuildMetadata, "build metadata"));
    s = {};
  }
  if (!s.empty()) return fail(fmt::format("unexpected character '{}' after patch version number", s.front()));
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A pre-release comes before the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Here both lists are empty or both are filled, so an empty one cannot wrongly sort first as a
  // prefix.
  if (auto c = compare_ids(a.pre, b.pre); c != 0) return c;
  return compare_ids(a.build, b.build);
}

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  auto join = [](const std::vector<std::string>& ids) {
    std::string s;
    for (auto& id : ids) s += (s.empty() ? "" : ".") + id;
    return s;
  };
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

}  // namespace halvi::sidecar
