/*
 * Works out per-user directories from the environment, falling back to the home directory; a
 * failed home lookup passes up through TRY as an error.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace halvi {

Result<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  // The path copies pw_dir at once, since getpwuid's storage may be overwritten by later calls.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return fail("could not determine the home directory");
}

namespace {
Result<std::filesystem::path> xdg_dir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v && v[0] == '/') return std::filesystem::path(v);
  auto home = TRY(home_dir());
  return home / fallback;
}
}  // namespace

Result<std::filesystem::path> xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

// The identifier must be relative: appending an absolute path with / would replace the base
// directory.
Result<AppPaths> AppPaths::resolve(const std::string& identifier) {
  AppPaths p;
  p.data_dir = TRY(xdg_data_home()) / identifier;
  p.local_data_dir = p.data_dir;
  p.config_dir = TRY(xdg_dir("XDG_CONFIG_HOME", ".config")) / identifier;
  p.log_dir = p.local_data_dir / "logs";
  return p;
}

}  // namespace halvi
