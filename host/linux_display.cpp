/*
 * Prepares the process environment before GTK starts and keeps the user's display preference.
 * configure_display_environment first rewrites the proxy exclusions, then captures the session,
 * reads the stored preference, lets select_backend pick a mode and exports it. The preference
 * lives under one key of the settings store: set_display_backend writes it, and both
 * get_display_backend and the next start read it back. Reading treats a failure as no preference,
 * while writing reports it.
 */
#include "host/linux_display.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file_read.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "config/app_identity.hpp"
#include "persistence/store_protocol.hpp"
#include "platform/paths.hpp"

namespace halvi {

using linux_windowing::is_truthy;

std::string normalized_no_proxy(const char* value) {
  std::string_view raw = value && is_valid_utf8(value) ? value : "";
  std::vector<std::string> pieces;
  while (true) {
    size_t comma = raw.find(',');
    // Without a comma, substr(0, npos) takes the whole rest, and the loop ends after this last
    // piece.
    std::string_view piece = trim_unicode(raw.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  // Appended entries are compared with the user's entries only.
  const size_t existing = pieces.size();
  for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
    bool present = false;
    for (size_t i = 0; i < existing && !present; ++i) present = ascii_lower(pieces[i]) == host;
    if (!present) pieces.emplace_back(host);
  }
  std::string out;
  for (auto& p : pieces) out += (out.empty() ? "" : ",") + p;
  return out;
}

namespace {
Result<void> set_var(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) return fail(std::string("Failed to set ") + name + ": " + errno_text());
  return {};
}
}  // namespace

Result<void> normalize_no_proxy(const char* name) { return set_var(name, normalized_no_proxy(std::getenv(name))); }

// The order of the checks is the precedence: forced X11 beats forced Wayland, and both apply even
// outside a Wayland session. The stored preference and the allow variable count only inside one.
std::optional<BackendChoice> select_backend(const linux_windowing::SessionEnv& env, bool prefer_wayland) {
  if (is_truthy(env.force_x11)) return BackendChoice{"Forcing X11 due to QZ_FORCE_X11=1", BackendMode::X11};
  if (is_truthy(env.force_wayland))
    return BackendChoice{"Forcing native Wayland due to QZ_FORCE_WAYLAND=1", BackendMode::Wayland};
  if (!linux_windowing::is_wayland_session(env)) return std::nullopt;
  if (prefer_wayland)
    return BackendChoice{"Wayland session detected; forcing native Wayland from settings", BackendMode::Wayland};
  if (is_truthy(env.allow_wayland))
    return BackendChoice{"Wayland session detected; forcing native Wayland due to QZ_ALLOW_WAYLAND=1",
                         BackendMode::Wayland};
  return BackendChoice{
      "Wayland session detected; using native Wayland first with X11 fallback (auto backend). Set QZ_FORCE_X11=1 "
      "to force X11.",
      BackendMode::Auto};
}

std::vector<std::pair<std::string, std::string>> mode_exports(BackendMode mode) {
  const char* gdk = mode == BackendMode::Auto ? "wayland,x11" : mode == BackendMode::Wayland ? "wayland" : "x11";
  return {{"GDK_BACKEND", gdk}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
}

Result<void> export_mode(BackendMode mode) {
  for (auto& [name, value] : mode_exports(mode)) {
    // Any existing value, even empty, is the user's choice.
    if (std::getenv(name.c_str())) continue;
    TRY(set_var(name.c_str(), value));
  }
  return {};
}

std::optional<bool> read_wayland(const std::filesystem::path& settings_file) {
  auto text = read_file(settings_file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto root = parse_json(*text);
  if (!root || !root->is_object()) return std::nullopt;
  auto it = root->find(DISPLAY_CONFIG_KEY);
  if (it == root->end()) return std::nullopt;
  // The conversion throws when the stored value has the wrong shape, which is read as no
  // preference.
  try {
    return it->get<DisplayConfig>().wayland;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<bool> read_wayland() {
  auto paths = AppPaths::resolve(config::IDENTIFIER);
  if (!paths) return std::nullopt;
  return read_wayland(paths->data_dir / persistence::SETTINGS_STORE);
}

Result<void> write_wayland(const std::filesystem::path& data_dir, std::optional<bool> wayland) {
  auto store = persistence::open_protected_store(data_dir, persistence::SETTINGS_STORE);
  if (!store) return fail("Failed to open settings store: " + store.error());
  (*store)->set(DISPLAY_CONFIG_KEY, Json(DisplayConfig{wayland}));
  if (auto saved = persistence::save_protected_store(data_dir, persistence::SETTINGS_STORE, **store); !saved)
    return fail("Failed to save settings store: " + saved.error());
  return {};
}

void configure_display_environment() {
  auto must = [](Result<void> r) {
    if (r) return;
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::exit(101);
  };
  // The two spellings are separate variables, and each keeps its own entries.
  must(normalize_no_proxy("NO_PROXY"));
  must(normalize_no_proxy("no_proxy"));
  auto env = linux_windowing::SessionEnv::capture();
  // No preference and a failed read both count as false, which leaves an unforced Wayland session
  // in Auto mode unless QZ_ALLOW_WAYLAND is truthy.
  bool prefer_wayland = read_wayland().value_or(false);
  if (auto choice = select_backend(env, prefer_wayland)) {
    // Exported before the note is printed, so the note appears only when the export went through.
    must(export_mode(choice->mode));
    std::fprintf(stderr, "%s\n", choice->note.c_str());
  }
}

bool use_native_decorations() {
  // A function-local static: concurrent first calls compute it once.
  static const bool DECORATIONS = linux_windowing::use_decorations(linux_windowing::SessionEnv::capture());
  return DECORATIONS;
}

std::optional<LinuxDisplayBackend> get_display_backend(const std::filesystem::path& data_dir) {
  // Comparing the optional with true folds both false and absent into Auto, so a value is always
  // returned.
  return read_wayland(data_dir / persistence::SETTINGS_STORE) == true ? LinuxDisplayBackend::Wayland
                                                                      : LinuxDisplayBackend::Auto;
}

Result<void> set_display_backend(const std::filesystem::path& data_dir, LinuxDisplayBackend backend) {
  // Auto is stored as false, not by removing the key, and reads back as Auto.
  return write_wayland(data_dir, backend == LinuxDisplayBackend::Wayland);
}

}  // namespace halvi
