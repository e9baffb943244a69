#pragma once
// Per-user directories named after the application identifier.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace halvi {

struct AppPaths {
  std::filesystem::path data_dir;        // $XDG_DATA_HOME/<id>
  std::filesystem::path local_data_dir;  // the same directory on Linux
  std::filesystem::path config_dir;      // $XDG_CONFIG_HOME/<id>
  std::filesystem::path log_dir;         // <local data>/logs

  // Resolves from the environment: XDG_* when set and absolute, else $HOME.
  static Result<AppPaths> resolve(const std::string& identifier);
};

// The user's home directory ($HOME, else the password database).
Result<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when set and absolute, else ~/.local/share.
Result<std::filesystem::path> xdg_data_home();

}  // namespace halvi
