/*
 * Decides which plugin commands a page may call, and supplies the pattern matchers for paths and
 * URLs. build() expands a compact list into one grant per command, compiled_in() keeps that table
 * for the whole run, and check() tests a call against it. glob_match() treats "/" as a boundary
 * for a single "*", whereas url_pattern_match() lets "*" cross it.
 */
#include "config/capabilities.hpp"

#include <fmt/format.h>

#include <sstream>

#include "platform/plugin_name.hpp"

namespace halvi::config {

namespace {

// One row becomes as many grants as it has words. Where a list spans several string literals, each
// but the last must end in a blank, or two command names would join into one.
struct PluginCommands {
  const char* plugin;
  const char* commands;  // blank-separated
};

// The allowed commands, by plugin; none is denied.
constexpr PluginCommands ALLOWED[] = {
    {"app", "bundle_type identifier name register_listener remove_listener version shell_version"},
    {"clipboard-manager", "read_image"},
    {"decorations", "show_snap_overlay"},
    {"deep-link", "get_current"},
    {"dialog", "ask confirm message open save"},
    {"event", "emit emit_to listen unlisten"},
    {"http", "fetch fetch_cancel fetch_cancel_body fetch_read_body fetch_send"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
     "set_checked set_enabled set_icon set_text text"},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
     "list_channels notify permission_state register_action_types register_listener remove_active "
     "request_permission show"},
    {"opener", "open_path open_url reveal_item_in_dir"},
    {"os", "arch exe_extension family locale os_type platform version"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "exit restart"},
    {"resources", "close"},
    {"shell", "open"},
    {"store", "clear delete entries get get_store has keys length load reload reset save set values"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_menu set_show_menu_on_left_click "
     "set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", "check download download_and_install install"},
    {"webview", "get_all_webviews internal_toggle_devtools set_webview_zoom webview_position webview_size"},
    {"window",
     "available_monitors center close current_monitor cursor_position get_all_windows inner_position inner_size "
     "internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
     "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible maximize minimize "
     "monitor_from_point outer_position outer_size primary_monitor scale_factor set_focus set_size set_theme show "
     "start_dragging theme title toggle_maximize unminimize"},
    {"window-state", "filename restore_state save_window_state"},
};

const std::vector<std::string> HTTP_SCOPE = {"http://*", "https://*", "http://*:*/*"};

// Grants from the list hold for any window but only for local pages. Just the "http" commands
// carry a scope of their own.
CapabilityTable build() {
  CapabilityTable t;
  for (auto& p : ALLOWED) {
    std::istringstream words(p.commands);
    std::string cmd;
    while (words >> cmd) {
      CapabilityGrant g{.plugin = p.plugin, .command = cmd, .windows = {"*"}, .local_only = true, .scope = {}};
      if (g.plugin == "http") g.scope = HTTP_SCOPE;
      t.grants.push_back(std::move(g));
    }
  }
  // Each glob is entered twice, once with any_app false and once with it true.
  for (const char* glob : {"**/*", "/**/*", "**/.*/*/**", "/**/.*/*/**"}) {
    t.open_paths.push_back({glob, false});
    t.open_paths.push_back({glob, true});
  }
  t.opener_urls = {"mailto:*", "tel:*", "http://*", "https://*"};
  return t;
}

bool label_match(std::string_view pattern, std::string_view label) {
  if (pattern == "*") return true;
  return glob_match(pattern, label);
}

}  // namespace

const CapabilityTable& CapabilityTable::compiled_in() {
  // Built on the first call and never moved, so the pointers to the table and to its grants stay
  // valid for the rest of the run.
  static const CapabilityTable table = build();
  return table;
}

// Refuses in a fixed order: unknown command, then window, then remote page. A remote page calling
// an unlisted command is thus told "Command not found". On success the pointer leads into `grants`
// and is good only until that vector changes.
Result<const CapabilityGrant*> CapabilityTable::check(std::string_view plugin, std::string_view command,
                                                      std::string_view window_label, bool local_page) const {
  const CapabilityGrant* grant = nullptr;
  // No early exit: if a command is listed twice, the last grant wins.
  for (auto& g : grants)
    if (g.plugin == plugin && g.command == command) grant = &g;
  std::string name = ipc::plugin_command(plugin, command);
  if (!grant) return fail(fmt::format("{} not allowed. Command not found", name));
  // Stays false for a grant with no window patterns, which therefore matches no window.
  bool window_ok = false;
  for (auto& w : grant->windows) window_ok = window_ok || label_match(w, window_label);
  if (!window_ok) return fail(fmt::format("{} not allowed on window \"{}\"", name, window_label));
  if (grant->local_only && !local_page) return fail(fmt::format("{} not allowed on remote pages", name));
  return grant;
}

const std::vector<std::string>& CapabilityTable::plugin_scope(std::string_view plugin) const {
  // Static because a reference to it is returned for plugins other than "opener".
  static const std::vector<std::string> none;
  return plugin == "opener" ? opener_urls : none;
}

namespace {
bool glob_at(std::string_view p, std::string_view t) {
  while (!p.empty()) {
    if (p.substr(0, 2) == "**") {
      p.remove_prefix(2);
      if (!p.empty() && p.front() == '/') {
        // "**/" matches zero or more whole segments.
        auto rest = p.substr(1);
        for (size_t i = 0; i <= t.size(); ++i)
          if ((i == 0 || t[i - 1] == '/') && glob_at(rest, t.substr(i))) return true;
        return false;
      }
      // Without a following slash, "**" may end anywhere, slashes included; at the end of a
      // pattern it takes all the remaining text.
      for (size_t i = 0; i <= t.size(); ++i)
        if (glob_at(p, t.substr(i))) return true;
      return false;
    }
    if (p.front() == '*') {
      p.remove_prefix(1);
      for (size_t i = 0; i <= t.size(); ++i) {
        if (glob_at(p, t.substr(i))) return true;
        // The slash is tested after the attempt at this position, so "*" may stop right before it
        // but not pass it. "*.txt" on "a/b.txt" tries positions 0 and 1, then gives up.
        if (i < t.size() && t[i] == '/') break;
      }
      return false;
    }
    // Wildcards that can match nothing were handled above; what is left in the pattern here needs
    // a character.
    if (t.empty()) return false;
    if (p.front() != '?' && p.front() != t.front()) return false;
    if (p.front() == '?' && t.front() == '/') return false;
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  // The match covers the whole text, so leftover characters make it fail.
  return t.empty();
}
}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return glob_at(pattern, text); }

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  // In URL patterns "*" crosses "/" as well: "http://*" is any http URL.
  if (pattern.empty()) return url.empty();
  if (pattern.front() == '*') {
    for (size_t i = 0; i <= url.size(); ++i)
      if (url_pattern_match(pattern.substr(1), url.substr(i))) return true;
    return false;
  }
  // Characters outside "*" must be equal, case included; "?" has no special meaning here, unlike
  // in glob_match().
  if (url.empty() || pattern.front() != url.front()) return false;
  return url_pattern_match(pattern.substr(1), url.substr(1));
}

}  // namespace halvi::config
