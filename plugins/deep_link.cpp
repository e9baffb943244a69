#include "plugins/deep_link.hpp"

#include <gio/gdesktopappinfo.h>

#include <memory>

#include "base/file_write.hpp"
#include "base/utf8.hpp"
#include "gtk/gobject_ptr.hpp"
#include "platform/program_files.hpp"
#include "plugins/plugin_commands.hpp"

namespace halvi::plugins {

namespace fs = std::filesystem;

namespace {
constexpr const char* HANDLER_FILE = "halvi-handler.desktop";

// One Exec argument in the desktop-entry form: in double quotes, with the
// four characters the format reserves escaped and field codes doubled.
// g_shell_quote would use single quotes, which the format does not know (only
// GLib's own launcher reads them). The key file then escapes the backslashes
// once more as any string value's.
std::string exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_unref(k); }
};
}  // namespace

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (size_t i = 1; i < args.size(); ++i) {
    auto colon = args[i].find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string scheme = ascii_lower(args[i].substr(0, colon));
    for (auto& s : schemes)
      if (scheme == ascii_lower(s)) {
        links.push_back(args[i]);
        break;
      }
  }
  return links;
}

std::string handler_desktop_entry(const std::string& product, const fs::path& exe,
                                  const std::vector<std::string>& schemes) {
  // GLib's key file escapes each value, so no byte of a name or path can
  // end its line and add a key.
  std::unique_ptr<GKeyFile, KeyFileFree> entry(g_key_file_new());
  constexpr const char* GROUP = G_KEY_FILE_DESKTOP_GROUP;
  g_key_file_set_string(entry.get(), GROUP, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(entry.get(), GROUP, G_KEY_FILE_DESKTOP_KEY_NAME, product.c_str());
  g_key_file_set_string(entry.get(), GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, (exec_quote(exe.string()) + " %u").c_str());
  g_key_file_set_boolean(entry.get(), GROUP, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_boolean(entry.get(), GROUP, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, TRUE);
  std::vector<std::string> types;
  for (auto& s : schemes) types.push_back("x-scheme-handler/" + s);
  std::vector<const char*> list;
  for (auto& t : types) list.push_back(t.c_str());
  g_key_file_set_string_list(entry.get(), GROUP, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, list.data(), list.size());
  gsize length = 0;
  std::unique_ptr<gchar, decltype(&g_free)> text(g_key_file_to_data(entry.get(), &length, nullptr), g_free);
  return std::string(text.get(), length);
}

void DeepLinkState::receive(App& app, const std::vector<std::string>& args, Arrival arrival) {
  auto links = deep_links_in(args, schemes_);
  if (links.empty()) return;
  {
    std::lock_guard lock(mutex_);
    current_ = links;
  }
  if (arrival == Arrival::Later) app.emit(NEW_URL_EVENT, Json(links));
}

std::optional<std::vector<std::string>> DeepLinkState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Result<void> DeepLinkState::register_with_desktop(const fs::path& data_home, const std::string& product,
                                                  const std::string& identifier, const fs::path& exe) const {
  if (schemes_.empty()) return {};
  fs::path dir = data_home / "applications";
  fs::path own = dir / HANDLER_FILE;
  // An installed launcher declares the schemes already; an entry of our own
  // beside it would be a second handler for them.
  gtk::GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new((identifier + ".desktop").c_str()));
  if (info) {
    std::error_code ec;
    fs::remove(own, ec);
  } else {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Failed to create " + dir.string() + ": " + ec.message());
    TRY(write_file_atomic(own, handler_desktop_entry(product, exe, schemes_)));
    info.reset(g_desktop_app_info_new_from_filename(own.c_str()));
    if (!info) return fail("Failed to read " + own.string());
  }
  std::string error;
  for (auto& s : schemes_) {
    g_autoptr(GError) e = nullptr;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), ("x-scheme-handler/" + s).c_str(), &e))
      error = e ? e->message : "unknown error";
  }
  if (!error.empty()) return fail("Failed to register the link handler: " + error);
  return {};
}

Result<void> DeepLinkPlugin::initialize(App& app) {
  state_ = std::make_shared<DeepLinkState>(application_.context().deep_link_schemes());
  app.manage(state_);
  // The first start's own links are current before the page asks; nobody
  // listens yet.
  state_->receive(app, application_.launch_args(), DeepLinkState::Arrival::AtStart);
  // The desktop learns to start this program for the schemes; off the main
  // thread, failures ignored.
  app.runtime().post_blocking(
      [&app, product = application_.context().product_name] { register_deep_link_schemes(app, product); });
  return {};
}

void DeepLinkPlugin::register_commands(ipc::CommandRegistry& reg) {
  reg.sync(plugin_command("deep-link", "get_current"), {},
           [](ipc::CallContext& ctx) -> Result<std::optional<std::vector<std::string>>> {
             auto* self = TRY(ctx.plugin_as<DeepLinkPlugin>());
             return self->state_ ? self->state_->current() : std::nullopt;
           });
}

void deliver_second_launch(App& app, const std::vector<std::string>& args) {
  if (auto state = app.try_state<DeepLinkState>()) state->receive(app, args);
}

void register_deep_link_schemes(App& app, const std::string& product) {
  auto state = app.try_state<DeepLinkState>();
  auto data_home = xdg_data_home();
  auto exe = executable_path();
  if (!state || !data_home || !exe) return;
  (void)state->register_with_desktop(*data_home, product, app.identifier(), *exe);
}

}  // namespace halvi::plugins
