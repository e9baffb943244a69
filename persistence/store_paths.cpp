#include "persistence/store_paths.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "base/os_error.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

Result<std::string> store_name(std::string_view name) {
  // A bare file name: no separator, no NUL (the OS would cut the name there),
  // not a dot entry, and the ".dat" extension exactly.
  bool ok = name.size() >= 4 && name.ends_with(".dat") && name.find('/') == std::string_view::npos &&
            name.find('\0') == std::string_view::npos && name != "." && name != "..";
  if (!ok) return fail("Invalid store name");
  return std::string(name);
}

fs::path resolve_links(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

Result<StorePaths> store_paths(const fs::path& dir, std::string_view name) {
  auto n = TRY(store_name(name));
  fs::path store = resolve_links(dir / n);
  fs::path d = store.parent_path();
  std::string file = store.filename().string();
  return StorePaths{d, store, d / ("." + file + ".pending"), d / ("." + file + ".last-good")};
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> rotate(const fs::path& source, const fs::path& destination) {
  // rename(2) replaces the destination atomically, so there is no moment in
  // which neither file holds the content (deleting first would open one).
  if (::rename(source.c_str(), destination.c_str()) != 0)
    return fail("Failed to move persisted store recovery file: " + os_error(errno));
  return {};
}

}  // namespace halvi::persistence
