/*
 * Moves the files of a local profile into a time-stamped backup directory when its manifest
 * depends on a listed package or when a parked plugin pack lies beside it. sanitize_local_profile
 * supplies the base directory, repair does the check and the moves, and sanitize_local_profile_in
 * between them turns an error or exception into one warning. Files are renamed, not deleted.
 */
#include <chrono>
#include <system_error>

#include "base/file_read.hpp"
#include "persistence/startup_repairs.hpp"
#include "persistence/store_paths.hpp"
#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "halvi_lib";
constexpr std::string_view INCOMPATIBLE[] = {"ostrapod-agents", "ostrapod-scheduler", "oh-my-openagent"};

// Looks at the names under "dependencies" alone. A manifest without such an object counts as
// compatible, but one that cannot be read or parsed is an error, which ends repair before it
// creates a backup.
Result<bool> names_incompatible(const fs::path& manifest) {
  auto text = read_file(manifest);
  if (!text) return fail("Failed to read " + manifest.string() + ": " + text.error().text);
  auto parsed = parse_json(*text);
  if (!parsed) return fail("Failed to parse " + manifest.string() + ": " + parsed.error());
  if (!parsed->is_object()) return false;
  auto deps = parsed->find("dependencies");
  if (deps == parsed->end() || !deps->is_object()) return false;
  for (auto name : INCOMPATIBLE)
    if (deps->contains(name)) return true;
  return false;
}

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 rather than a huge unsigned number.
  return since.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Answers the number of items moved.
Result<int> repair(const fs::path& base) {
  const fs::path legacy_pack = base / "oh-my-ostrapod", parked_pack = base / "legacy-open-pack";
  // When both exist, the old pack stays where it is. A failed rename is not fatal: the profile is
  // still checked, and a later run tries again.
  if (file_exists(legacy_pack) && !file_exists(parked_pack)) {
    std::error_code ignored;
    fs::rename(legacy_pack, parked_pack, ignored);
  }
  fs::path profile = base / "halvi";
  if (!file_exists(profile / "package.json") && !file_exists(profile / "node_modules")) profile = base / "ostrapod";
  const fs::path manifest = profile / "package.json";

  bool incompatible = false;
  if (file_exists(manifest)) incompatible = TRY(names_incompatible(manifest));
  // A parked pack is enough by itself: the profile's items then move too, even with a compatible
  // manifest.
  if (!incompatible && !file_exists(parked_pack)) return 0;

  // The manifest goes last: it is what marks the profile incompatible, so a
  // repair cut short is found and finished at the next start.
  const fs::path items[] = {profile / "bun.lock", profile / "node_modules", parked_pack, manifest};
  std::optional<fs::path> backup;
  int moved = 0;
  for (const auto& item : items) {
    if (!file_exists(item)) continue;
    if (!backup) backup = base / ("backup-" + std::to_string(now_seconds()));
    // Keeps the layout: halvi/bun.lock under the base goes to backup-100/halvi/bun.lock when the
    // clock reads 100.
    fs::path relative = item.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..")
      return fail("Failed to resolve backup path for " + item.string() + ": not inside " + base.string());
    fs::path destination = *backup / relative;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail("Failed to create backup dir " + destination.parent_path().string() + ": " + ec.message());
    // rename(2) would replace an earlier backup of the same second.
    if (file_exists(destination))
      return fail("Failed to move " + item.string() + " to " + destination.string() + ": destination exists");
    fs::rename(item, destination, ec);
    // Earlier moves are not undone; the items still in place are left for a later run.
    if (ec) return fail("Failed to move " + item.string() + " to " + destination.string() + ": " + ec.message());
    ++moved;
  }
  if (moved > 0)
    log::info(TARGET, "Sanitized incompatible local Halvi profile state",
              {{"path", base.string()}, {"backup", backup->string()}, {"cleaned", "plugin"}});
  return moved;
}

}  // namespace

void sanitize_local_profile_in(const fs::path& base) {
  try {
    if (auto r = repair(base); !r) log::warn(TARGET, r.error());
  } catch (const std::exception& e) {
    log::warn(TARGET, e.what());
  }
}

void sanitize_local_profile(const App& app) {
  const fs::path& base = app.paths().local_data_dir;
  // With an empty base the paths in repair would be relative to the working directory.
  if (base.empty()) return log::warn(TARGET, "Failed to resolve AppLocalData path for profile cleanup");
  sanitize_local_profile_in(base);
}

}  // namespace halvi::persistence
