#pragma once
// Process entry before the toolkit starts: loopback hosts bypass proxies, the
// display backend is chosen from the session and the stored preference, and
// the choice is exported for GTK and WebKit to read at their own start.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "host/linux_windowing.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"

namespace halvi {

inline constexpr const char* DISPLAY_CONFIG_KEY = "linuxDisplayConfig";

// The proxy exclusion list with the loopback hosts added (pure).
// An absent or non-UTF-8 value counts as empty.
std::string normalized_no_proxy(const char* value);
// Rewrites the variable in place with normalized_no_proxy; always sets it.
Result<void> normalize_no_proxy(const char* name);

enum class BackendMode { Auto, Wayland, X11 };

struct BackendChoice {
  std::string note;
  BackendMode mode;
};

// Nothing when the session needs no choice (nothing exported, nothing printed).
std::optional<BackendChoice> select_backend(const linux_windowing::SessionEnv& env, bool prefer_wayland);

// The variables a mode exports, in the order they are written. GTK is our
// windowing layer, so GDK_BACKEND is also its backend-selection variable.
std::vector<std::pair<std::string, std::string>> mode_exports(BackendMode mode);
// Sets each of the mode's variables that does not exist yet.
Result<void> export_mode(BackendMode mode);

// A missing `wayland` is null; other keys are ignored; any other shape throws.
struct DisplayConfig {
  std::optional<bool> wayland;
};
HALVI_RECORD(DisplayConfig, Checked, field("wayland", &DisplayConfig::wayland))

// The stored preference from the settings file; none on any failure.
std::optional<bool> read_wayland(const std::filesystem::path& settings_file);
// The same at the per-user location, before any application object exists.
std::optional<bool> read_wayland();
// Stores the preference through the shared key-value store, keeping the
// file's other keys.
Result<void> write_wayland(const std::filesystem::path& data_dir, std::optional<bool> wayland);

// The whole process-entry sequence; call once, single-threaded, before GTK.
// A refused environment write ends the process with status 101.
void configure_display_environment();

// Whether windows get system decorations, decided on the first call from the
// environment as it is then and fixed for the life of the process. Safe from
// any thread. The main window factory calls it when it builds the window.
bool use_native_decorations();

enum class LinuxDisplayBackend { Wayland, Auto };
HALVI_ENUM(LinuxDisplayBackend, {LinuxDisplayBackend::Wayland, "wayland"}, {LinuxDisplayBackend::Auto, "auto"})

// The IPC bodies (synchronous).
std::optional<LinuxDisplayBackend> get_display_backend(const std::filesystem::path& data_dir);
Result<void> set_display_backend(const std::filesystem::path& data_dir, LinuxDisplayBackend backend);

}  // namespace halvi

HALVI_ENUM_TS(halvi::LinuxDisplayBackend, "LinuxDisplayBackend")
