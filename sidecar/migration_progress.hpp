#pragma once
// The typed event "sqlite-migration-progress": the sidecar's first database
// migration, as it reports it on its output.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.hpp"
#include "platform/ts_type.hpp"

namespace halvi::sidecar {

inline constexpr const char* SQLITE_MIGRATION_PROGRESS = "sqlite-migration-progress";

struct SqliteMigrationProgress {
  enum class Kind { InProgress, Done };
  Kind kind = Kind::InProgress;
  std::uint8_t value = 0;  // InProgress only; 0 to 255, not clamped to 100

  static SqliteMigrationProgress in_progress(std::uint8_t v) { return {Kind::InProgress, v}; }
  static SqliteMigrationProgress done() { return {Kind::Done, 0}; }
  bool operator==(const SqliteMigrationProgress&) const = default;
};

// Adjacently tagged: {"type": "InProgress", "value": n} or {"type": "Done"}.
void to_json(Json& j, const SqliteMigrationProgress& p);
// Throws std::invalid_argument with the decoding error.
void from_json(const Json& j, SqliteMigrationProgress& p);

// A line's migration meaning. nullopt: not a progress line (it is logged).
// A progress line whose value does not read is swallowed with no event.
struct MigrationLine {
  std::optional<SqliteMigrationProgress> event;
};
std::optional<MigrationLine> parse_migration_line(std::string_view line);

}  // namespace halvi::sidecar

// Written out rather than through HALVI_RECORD: a tagged union has no one
// list of fields.
template <>
struct halvi::ipc::TsType<halvi::sidecar::SqliteMigrationProgress> {
  static std::string name() { return "SqliteMigrationProgress"; }
  static std::string declaration() { return "{ type: \"InProgress\"; value: number } | { type: \"Done\" }"; }
};
