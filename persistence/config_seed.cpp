/*
 * Puts the user's configuration in place at start-up: moves a legacy directory and file to their
 * present names, writes the default when there is no file, and adds the default collaboration
 * section to a file that lacks it. The steps in seed() depend on their order, and a step that
 * fails logs a warning and ends the run, leaving later steps undone. Callers get no result, since
 * the log is the only report. A file that does not parse is left as it is.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file_read.hpp"
#include "base/file_write.hpp"
#include "persistence/default_config.hpp"
#include "persistence/startup_repairs.hpp"
#include "persistence/store_paths.hpp"
#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "halvi_lib";

void warn(std::string message, const fs::path& path) {
  log::warn(TARGET, std::move(message), {{"path", path.string()}});
}

// Records where the reader gave up, and nothing of the text.
struct FaultPosition {
  std::size_t byte = 0;
  bool found = false;
  // Each value handler returns true to keep the parser going until it reaches the fault;
  // parse_error() returns false to stop it there.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) {
    byte = at;
    found = true;
    return false;
  }
};

// The configuration holds API keys: a fault is told by line and column only.
Result<Json> parse_config(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed) return parsed;
  FaultPosition where;
  // This second pass runs only for a text that was already refused, to learn the position. If it
  // finds no syntax fault, the first parser's error stands.
  Json::sax_parse(text, &where);
  if (!where.found) return parsed;
  std::size_t end = std::min(where.byte > 0 ? where.byte - 1 : 0, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fail(fmt::format("syntax error at line {}, column {}", line, end - line_start + 1));
}

// Keys may therefore move: a file with "z" before "apiKey" comes back with "apiKey" first. dump()
// throws on a string that is not valid UTF-8, which becomes an ordinary error here.
Result<std::string> pretty(const Json& value) {
  try {
    // The sorted-key type orders every object's keys by their bytes.
    return nlohmann::json(value).dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

void seed(const fs::path& base) {
  const fs::path dir = base / "halvi", legacy_dir = base / "ostrapod";
  const fs::path file = dir / "halvi.jsonc", legacy_file = dir / "ostrapod.jsonc";

  // This must run before the directory is created below, as an existing new directory rules out
  // the move. When both exist, the legacy one is left alone.
  if (!file_exists(dir) && file_exists(legacy_dir)) {
    std::error_code ec;
    fs::rename(legacy_dir, dir, ec);
    if (ec) {
      // A default written now would hide the user's configuration for good.
      warn("Failed to migrate legacy config directory: " + ec.message(), legacy_dir);
      return;
    }
  }
  if (auto made = create_dir_all(dir, PRIVATE_DIR_MODE); !made)
    return warn("Failed to create config directory: " + made.error(), dir);
  std::error_code ec;
  // The legacy name is looked up in the new directory, so a file that just arrived with the
  // directory move is renamed in the same run.
  if (!file_exists(file) && file_exists(legacy_file)) {
    fs::rename(legacy_file, file, ec);
    if (ec) return warn("Failed to migrate legacy config file: " + ec.message(), legacy_file);
  }

  // Parsed before the default is written as well, so a bundled text that does not parse never
  // reaches the user's directory.
  auto defaults = parse_json(default_halvi_config());
  if (!defaults) return log::warn(TARGET, "Failed to parse bundled default config: " + defaults.error());

  if (!file_exists(file)) {
    // Through a temp file: a crash mid-write must not leave a truncated
    // file, which would never parse again and so never be repaired.
    if (auto w = write_file_atomic(file, default_halvi_config()); !w)
      return warn("Failed to seed default halvi.jsonc: " + w.error(), file);
    log::info(TARGET, "Seeded default model config", {{"path", file.string()}});
    return;
  }

  auto text = read_file(file);
  if (!text) return warn("Failed to read existing halvi.jsonc: " + text.error().text, file);
  auto config = parse_config(*text);
  if (!config) return warn("Failed to parse existing halvi.jsonc: " + config.error(), file);
  // The test is for the key, not its value: a collaboration of null or {} is the user's choice and
  // stays. A root that is not an object cannot take the key.
  if (!config->is_object() || config->contains("collaboration")) return;

  // A link stays a link (the new file replaces its target), and a file
  // the user made read-only is theirs to keep as it is.
  const fs::path target = resolve_links(file);
  struct stat st {};
  std::optional<fs::perms> mode;
  // The mask drops the file type and keeps the permission bits, so 0100600 becomes 0600 and the
  // new file can be given the old one's mode.
  if (::stat(target.c_str(), &st) == 0) mode = static_cast<fs::perms>(st.st_mode & 07777);
  // Replacing a file by rename needs write permission on the directory only, so the file's own
  // mode would not stop the write. No write bit for anyone, as in 0444, counts as read-only.
  if (mode && (st.st_mode & 0222) == 0)
    return warn("Not adding collaboration bindings to halvi.jsonc: the file is read-only", file);
  (*config)["collaboration"] = (*defaults)["collaboration"];
  auto encoded = pretty(*config);
  if (!encoded) return warn("Failed to encode migrated halvi.jsonc: " + encoded.error(), file);
  if (auto w = write_file_atomic(target, *encoded, mode); !w)
    return warn("Failed to migrate halvi.jsonc with collaboration bindings: " + w.error(), file);
  log::info(TARGET, "Injected default Halvi collaboration bindings into user config", {{"path", file.string()}});
}

}  // namespace

// Filesystem calls without an error code can throw; catching that here lets start-up go on without
// a configuration change.
void ensure_default_halvi_config_in(const fs::path& base) {
  try {
    seed(base);
  } catch (const std::exception& e) {
    log::warn(TARGET, std::string("Failed to seed default halvi.jsonc: ") + e.what());
  }
}

void ensure_default_halvi_config(const App& app) {
  const fs::path& base = app.paths().local_data_dir;
  // An empty base would turn the paths into relative ones and seed a "halvi" directory under the
  // current working directory.
  if (base.empty()) return log::warn(TARGET, "Failed to resolve AppLocalData path: no local data directory is known");
  ensure_default_halvi_config_in(base);
}

}  // namespace halvi::persistence
