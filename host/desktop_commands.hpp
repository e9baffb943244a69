#pragma once
// The small commands through which the page asks the desktop for something
// simple, and the inert answers of features other systems have.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_write.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"

namespace halvi {

namespace computer_use {

enum class Permission { Screen, Accessibility };
HALVI_ENUM(Permission, {Permission::Screen, "screen"}, {Permission::Accessibility, "accessibility"})

struct Permissions {
  bool supported = false;
  bool screen = false;
  bool accessibility = false;
  bool screen_prompted = false;
  bool accessibility_prompted = false;
  bool restart_required = false;
};
HALVI_RECORD(Permissions, WriteOnly, field("supported", &Permissions::supported), field("screen", &Permissions::screen),
             field("accessibility", &Permissions::accessibility),
             field("screenPrompted", &Permissions::screen_prompted),
             field("accessibilityPrompted", &Permissions::accessibility_prompted),
             field("restartRequired", &Permissions::restart_required))

}  // namespace computer_use

enum class WslPathMode { Windows, Linux };
HALVI_ENUM(WslPathMode, {WslPathMode::Windows, "windows"}, {WslPathMode::Linux, "linux"})

inline constexpr const char* LICENSES_FILE = "open-source-licenses.txt";
inline constexpr const char* NO_PERMISSION_SETTINGS = "当前系统不支持此权限设置入口。";

// "exit status: 4" or "signal: 9 (SIGKILL)", from a waitpid status.
std::string exit_status_text(int wait_status);
// Starts argv[0] from PATH with the process environment and does not wait for
// it; a reaper thread collects it. The error is the cause only.
Result<void> spawn_detached(const std::vector<std::string>& argv);
// Starts argv and waits for it; answers its waitpid status.
Result<int> spawn_and_wait(const std::vector<std::string>& argv);

// A path given to an opener as an argument can never read as an option.
std::string as_argument(const std::string& path);

Result<void> open_path(const std::string& path, const std::optional<std::string>& app_name);
Result<void> ensure_directory(const std::string& path);
// Opens http, https, mailto and tel URLs with xdg-open and waits for it.
Result<void> open_external_url(const std::string& url);

// `resources` is the program's resource directory (platform/program_files.hpp).
Result<void> open_open_source_licenses(const Result<std::filesystem::path>& resources);

}  // namespace halvi

HALVI_ENUM_TS(halvi::computer_use::Permission, "Permission")
HALVI_ENUM_TS(halvi::WslPathMode, "WslPathMode")
