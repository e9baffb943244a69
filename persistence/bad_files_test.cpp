// Every whole-file read of the persistence code, tried with each bad file in
// the file's place: each answers its own phrase and the system's text (or
// the content fault its rule names), never an exception and never a hang.
#include "base/testing/bad_files.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "persistence/backup.hpp"
#include "persistence/kv_store.hpp"
#include "persistence/migrate.hpp"
#include "persistence/startup_repairs.hpp"
#include "persistence/store_json.hpp"
#include "persistence/store_protocol.hpp"
#include "persistence/testing/temp_dir.hpp"
#include "platform/log.hpp"

namespace halvi::persistence {
namespace {

namespace fs = std::filesystem;
using halvi::testing::BadFileKind;

const std::map<BadFileKind, std::string> SYSTEM_TEXT = {
    {BadFileKind::Directory, "Is a directory"},     {BadFileKind::Fifo, "Not a regular file"},
    {BadFileKind::Unreadable, "Permission denied"}, {BadFileKind::Shrinks, "File changed while it was being read"},
    {BadFileKind::Huge, "File too large"},
};

// Runs `read` on the calling thread (so the permission row holds as root
// too) with each bad file at `place(dir)`; `answer` is what it must say.
void each_bad_file(const std::function<fs::path(const fs::path&)>& place, std::string_view good_content,
                   const std::function<std::string(const fs::path&)>& read,
                   const std::function<std::string(BadFileKind, const std::string&)>& answer,
                   std::optional<BadFileKind> skip = std::nullopt) {
  for (const auto& row : halvi::testing::bad_files()) {
    if (row.kind == skip) continue;
    testing::TempDir dir;
    const fs::path file = place(dir.path());
    halvi::testing::make_bad_file(row, file, good_content);
    halvi::testing::WithoutReadOverride as_user;
    if (row.kind == BadFileKind::Unreadable && !halvi::testing::unreadable_here(file)) {
      ADD_FAILURE() << "permission bits do not stop reads for this process";
      continue;
    }
    std::string got = read(dir.path());
    halvi::testing::disarm_shrink();
    EXPECT_EQ(got, answer(row.kind, SYSTEM_TEXT.at(row.kind))) << row.name;
  }
}

std::string error_of(const Result<void>& r) { return r ? "<success>" : r.error(); }

std::string logged(const std::function<void()>& run) {
  log::Capture logs;
  run();
  std::string out;
  for (const auto& r : logs.records()) out += (out.empty() ? "" : " | ") + r.message;
  return out;
}

TEST(BadFiles, StoreLoad) {
  each_bad_file([](const fs::path& d) { return d / "default.dat"; }, "{\"key\":1}",
                [](const fs::path& d) {
                  auto store = KvStore::load(d / "default.dat");
                  return store ? std::string("<loaded>") : store.error();
                },
                [](BadFileKind, const std::string& os) { return "Failed to read store file: " + os; });
}

TEST(BadFiles, StoreValidityTest) {
  // The test streams the file: what it reads of a shrinking or a sparse
  // file is judged as content.
  each_bad_file([](const fs::path& d) { return d / "default.dat"; }, "{\"key\":1}",
                [](const fs::path& d) { return error_of(check_store_json(d / "default.dat")); },
                [](BadFileKind kind, const std::string& os) -> std::string {
                  if (kind == BadFileKind::Shrinks) return "Persisted store is not valid JSON: syntax error at byte 2";
                  if (kind == BadFileKind::Huge) return "Persisted store is not valid JSON: syntax error at byte 1";
                  return "Failed to open persisted store: " + os;
                });
}

TEST(BadFiles, StoreRecovery) {
  // A file that cannot be read says why and is never taken for a corrupt
  // one; what is read of a shrinking or a sparse file is judged as content.
  each_bad_file([](const fs::path& d) { return d / "default.dat"; }, "{\"key\":1}",
                [](const fs::path& d) { return error_of(recover_store_file(d, "default.dat")); },
                [](BadFileKind kind, const std::string& os) -> std::string {
                  if (kind == BadFileKind::Shrinks || kind == BadFileKind::Huge)
                    return "Persisted store is corrupt and no recovery copy is available";
                  return "Failed to open persisted store: " + os;
                });
}

TEST(BadFiles, StoreRecoveryThroughALinkLoop) {
  testing::TempDir dir;
  fs::create_symlink(dir.path() / "default.dat", dir.path() / "default.dat");
  EXPECT_EQ(error_of(recover_store_file(dir.path(), "default.dat")),
            "Failed to open persisted store: Too many levels of symbolic links");
  EXPECT_EQ(error_of(check_store_json(dir.path() / "default.dat")),
            "Failed to open persisted store: Too many levels of symbolic links");
}

TEST(BadFiles, SettingsStore) {
  // The host's own settings: an unreadable file says why, and a link loop too,
  // so the user is not sent to delete a file that is not corrupt.
  const auto open = [](const fs::path& d) {
    StoreRegistry::shared().reset();
    auto store = open_protected_store(d, SETTINGS_STORE);
    return store ? std::string("<opened>") : store.error();
  };
  each_bad_file([](const fs::path& d) { return d / SETTINGS_STORE; }, "{\"defaultServerUrl\":\"x\"}", open,
                [](BadFileKind kind, const std::string& os) -> std::string {
                  if (kind == BadFileKind::Shrinks || kind == BadFileKind::Huge)
                    return "Persisted store is corrupt and no recovery copy is available";
                  return "Failed to open persisted store: " + os;
                });
  testing::TempDir dir;
  fs::create_symlink(dir.path() / SETTINGS_STORE, dir.path() / SETTINGS_STORE);
  EXPECT_EQ(open(dir.path()), "Failed to open persisted store: Too many levels of symbolic links");
  StoreRegistry::shared().reset();
}

TEST(BadFiles, GlobalStoreMigration) {
  each_bad_file([](const fs::path& d) { return d / "ostrapod.global.dat"; }, "{\"key\":1}",
                [](const fs::path& d) {
                  auto migrated = migrate_store_file(d, "ostrapod.global.dat");
                  return migrated ? std::string("<migrated>") : migrated.error();
                },
                [](BadFileKind, const std::string& os) { return "Failed to open store for migration: " + os; });
}

TEST(BadFiles, AgentConfiguration) {
  each_bad_file([](const fs::path& d) { return d / "halvi" / "halvi.jsonc"; }, "{\"model\":\"x\"}",
                [](const fs::path& d) { return logged([&] { ensure_default_halvi_config_in(d); }); },
                [](BadFileKind, const std::string& os) { return "Failed to read existing halvi.jsonc: " + os; });
}

TEST(BadFiles, PluginProfileManifest) {
  each_bad_file([](const fs::path& d) { return d / "halvi" / "package.json"; }, "{\"dependencies\":{}}",
                [](const fs::path& d) {
                  std::string text = logged([&] { sanitize_local_profile_in(d); });
                  if (auto at = text.find(d.string()); at != std::string::npos)
                    text.replace(at, d.string().size(), "D");
                  return text;
                },
                [](BadFileKind, const std::string& os) { return "Failed to read D/halvi/package.json: " + os; });
}

TEST(BadFiles, StoreBackup) {
  // The copy goes through copy_file_range, not read, so nothing shrinks it
  // here (a store that does shrink is refused by the length check), and a
  // sparse store would be copied in full: that row is left out.
  each_bad_file([](const fs::path& d) { return d / "default.dat"; }, "{\"key\":1}",
                [](const fs::path& d) { return error_of(backup_store_file(d, "default.dat")); },
                [](BadFileKind kind, const std::string& os) -> std::string {
                  if (kind == BadFileKind::Shrinks) return "<success>";
                  return "Failed to stage store backup: " + os;
                },
                BadFileKind::Huge);
}

}  // namespace
}  // namespace halvi::persistence
