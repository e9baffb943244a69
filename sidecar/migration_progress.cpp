/*
 * Reads the child's migration lines into typed progress values and converts those values to and
 * from tagged JSON. The line reader has three outcomes: not a progress line, a progress line with
 * an event, and a progress line without one.
 */
#include "sidecar/migration_progress.hpp"

#include <stdexcept>

#include "base/utf8.hpp"

namespace halvi::sidecar {

void to_json(Json& j, const SqliteMigrationProgress& p) {
  if (p.kind == SqliteMigrationProgress::Kind::Done) {
    j = Json{{"type", "Done"}};
  } else {
    j = Json{{"type", "InProgress"}, {"value", p.value}};
  }
}

void from_json(const Json& j, SqliteMigrationProgress& p) {
  const std::string shape = "invalid type: expected adjacently tagged enum SqliteMigrationProgress";
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) throw std::invalid_argument(shape);
  const auto& tag = j["type"].get_ref<const std::string&>();
  if (tag == "Done") {
    p = SqliteMigrationProgress::done();
    return;
  }
  if (tag != "InProgress")
    throw std::invalid_argument("unknown variant `" + tag + "`, expected `InProgress` or `Done`");
  auto it = j.find("value");
  // The unsigned check refuses -1 and 12.5 before the range check refuses 300, so the narrowing
  // cast below loses nothing.
  if (it == j.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 255) throw std::invalid_argument(shape);
  p = SqliteMigrationProgress::in_progress(static_cast<std::uint8_t>(it->get<std::uint64_t>()));
}

namespace {
constexpr std::string_view PREFIX = "sqlite-migration:";

// Digits with one optional leading "+", 0 to 255.
std::optional<std::uint8_t> parse_u8(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value never exceeds 255 * 10 + 9 = 2559 and a long run of
    // digits cannot overflow.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}
}  // namespace

std::optional<MigrationLine> parse_migration_line(std::string_view line) {
  if (!line.starts_with(PREFIX)) return std::nullopt;
  // Trimming comes after the prefix test: "sqlite-migration: 42 " gives 42, but a space before the
  // prefix makes it no progress line.
  auto rest = trim_unicode(line.substr(PREFIX.size()));
  if (auto v = parse_u8(rest)) return MigrationLine{SqliteMigrationProgress::in_progress(*v)};
  if (rest == "done") return MigrationLine{SqliteMigrationProgress::done()};
  return MigrationLine{};
}

}  // namespace halvi::sidecar
