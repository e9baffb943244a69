/*
 * Deletes asset files that no store mentions any more, in two phases: it first collects the asset
 * names found in the store files, then removes old files from the asset directory whose names are
 * not among them. A store that cannot be read ends the sweep before the first deletion, since its
 * references would be unknown. AssetSweeper limits how often this runs: an atomic start time
 * serves as the claim, taken before the work is posted to the runtime and released on failure.
 */
#include "persistence/asset_gc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/file_read.hpp"
#include "base/os_error.hpp"
#include "persistence/assets.hpp"
#include "platform/app.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The entries directly in `dir`; `open_error` and `entry_error` prefix the cause.
Result<std::vector<fs::path>> list_dir(const fs::path& dir, std::string_view open_error, std::string_view entry_error) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(std::string(open_error) + ec.message());
  std::vector<fs::path> out;
  // A failed increment sets ec and also turns the iterator into the end iterator, so the loop can
  // stop without reaching the break; the check after the loop catches both ways out.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  if (ec) return fail(std::string(entry_error) + ec.message());
  return out;
}

bool scanned(std::string_view name) {
  return name.ends_with(".dat") || name.ends_with(".pending") || name.ends_with(".last-good");
}

}  // namespace

void collect_asset_references(std::string_view b, std::set<std::string, std::less<>>& out) {
  const std::size_t n = b.size();
  std::size_t pos = 0;
  // Equivalent to testing every position in turn: inside a run of hex
  // digits only the position 64 before the run's end can start a token.
  while (pos + 68 <= n) {
    if (!is_hex(b[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < n && is_hex(b[end])) ++end;
    // Example: 68 hex digits before ".png" from position 0 give end = 68 and start = 4, so the
    // token is [4, 72) and the search goes on at 72. Taking up to four characters as ext lets
    // "pngx" still count as png, while a "web" cut off by the end matches nothing.
    if (end - pos >= 64 && end < n && b[end] == '.') {
      std::size_t start = end - 64;
      std::string_view ext = b.substr(end + 1, 4);
      std::size_t len = 0;
      if (start + 68 <= n && (ext.starts_with("png") || ext.starts_with("jpg") || ext.starts_with("gif")))
        len = 68;
      else if (start + 69 <= n && ext == "webp")
        len = 69;
      if (len) {
        out.emplace(b.substr(start, len));
        pos = start + len;
        continue;
      }
    }
    // No token can start in the rest of this run, nor at the character that ended it, which is not
    // a hex digit.
    pos = end + 1;
  }
}

Result<std::uint64_t> sweep_assets(const fs::path& data_dir, std::uint64_t now, std::uint64_t min_age,
                                   const std::function<void(const fs::path&)>& before_remove) {
  std::set<std::string, std::less<>> refs;
  auto stores =
      TRY(list_dir(data_dir, "Failed to scan store directory: ", "Failed to inspect store directory entry: "));
  for (const auto& path : stores) {
    if (!scanned(path.filename().native())) continue;
    auto bytes = read_file(path);
    if (!bytes) return fail("Failed to scan persisted asset references: " + bytes.error().text);
    collect_asset_references(*bytes, refs);
  }

  fs::path dir = data_dir / ASSET_DIR;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return 0;
  auto assets = TRY(list_dir(dir, "Failed to scan persisted assets: ", "Failed to inspect persisted asset: "));
  std::uint64_t removed = 0;
  for (const auto& path : assets) {
    const std::string name = path.filename().native();
    // Temporary files and anything else that is not an asset stay.
    if (!asset_name(name) || refs.contains(name)) continue;
    // Stays 0 when the file cannot be examined or its time lies before 1970 or after now; it is
    // then too young for a min_age above 0.
    std::uint64_t age = 0;
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
      auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
      age = now > mtime ? now - mtime : 0;
    }
    // A young file may belong to a store that has yet to be written, so being unmentioned is not
    // enough.
    if (age < min_age) continue;
    if (before_remove) before_remove(path);
    if (::unlink(path.c_str()) != 0) return fail("Failed to remove unreferenced persisted asset: " + os_error(errno));
    ++removed;
  }
  return removed;
}

// Of several callers at once, one wins: they may read the same last value, but the first exchange
// replaces it and the others then fail and answer false. With last = 1'000'000 the next sweep is
// due from 1'086'400. A now before last counts as no time passed.
bool AssetSweeper::start(Runtime& rt, const Result<fs::path>& data_dir, std::uint64_t now, std::function<void()> done) {
  std::uint64_t last = last_.load();
  bool due = last == 0 || (now > last ? now - last : 0) >= ASSET_SWEEP_INTERVAL;
  if (!due || !last_.compare_exchange_strong(last, now)) return false;
  if (!data_dir) {
    last_.store(0);
    return false;
  }
  // The work keeps a pointer to this sweeper, which must therefore outlive it; the directory and
  // the callback are the closure's own.
  rt.post_blocking([this, dir = *data_dir, now, done = std::move(done)] {
    Result<std::uint64_t> swept = 0;
    // An escaping exception would skip the release below and leave the claim held for a day, so it
    // is turned into an ordinary error.
    try {
      swept = sweep_assets(dir, now, ASSET_MIN_AGE);
    } catch (const std::exception& e) {
      swept = fail(e.what());
    }
    if (!swept) {
      // Released so that the next commit retries at once.
      last_.store(0);
      log::warn("halvi_lib", "Failed to sweep persisted assets", {{"error", swept.error()}});
    } else if (*swept > 0) {
      log::info("halvi_lib", "Removed unreferenced persisted assets", {{"assets", std::to_string(*swept)}});
    }
    if (done) done();
  });
  return true;
}

AssetSweeper& asset_sweeper() {
  static AssetSweeper sweeper;
  return sweeper;
}

bool gc_assets(App& app) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return asset_sweeper().start(app.runtime(), app_data_dir(app), secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

}  // namespace halvi::persistence
