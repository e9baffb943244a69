/*
 * Opens links and paths outside the application, after a scope check. The injected script turns
 * page clicks and `window.open` calls into the `open_url` command; the commands check the scope
 * and then call the plugin's `Launcher`, which the constructor can replace. `open_url` and the
 * shell's `open` share `open_in_scope`, while `open_path` first turns its path into a URI.
 */
#include "plugins/opener_plugin.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "plugins/open_scope.hpp"
#include "plugins/plugin_commands.hpp"

namespace halvi::plugins {

namespace {

// A click is taken over only with the left button, without Alt or Meta, and when the link has
// target "_blank" or Ctrl or Shift is held. Addresses are resolved against the page, and other
// schemes stay with the web view. The scheme list is only a first filter, as the host checks the
// scope again.
constexpr const char* OPENER_SCRIPT = R"JS((function () {
  var ipc = window.__HALVI_IPC__;
  if (!ipc) return;
  var SCHEMES = ["http:", "https:", "mailto:", "tel:"];
  function external(href) {
    try {
      var u = new URL(href, window.location.href);
      return SCHEMES.indexOf(u.protocol) >= 0 ? u.href : null;
    } catch (e) {
      return null;
    }
  }
  function open(url) {
    ipc.invoke("plugin:opener|open_url", { url: url }).catch(function (e) { console.error(e); });
  }
  // Bubbling phase on window: the page's own handlers run first and may
  // keep the click for themselves.
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    var url = external(a.href);
    if (!url) return;
    e.preventDefault();
    open(url);
  });
  var nativeOpen = window.open;
  window.open = function (url) {
    var u = url == null ? null : external(String(url));
    if (u) {
      open(u);
      return null;
    }
    return nativeOpen.apply(window, arguments);
  };
})();)JS";

std::string gerror_text(const GError* error) { return error ? error->message : "unknown error"; }

// Launches the URL that the check returned, with its scheme lowercased, not the one passed in.
Result<void> open_in_scope(const std::vector<std::string>& patterns, const Launcher& launch, const std::string& url) {
  auto allowed = TRY(url_in_scope(patterns, url));
  return launch(allowed, std::nullopt);
}

}  // namespace

Launcher desktop_launcher() {
  return [](const std::string& uri, const std::optional<std::string>& app) -> Result<void> {
    g_autoptr(GError) error = nullptr;
    if (!app || app->empty()) {
      if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return fail("Failed to open " + uri + ": " + gerror_text(error));
      return {};
    }
    // A named application is an installed desktop entry, never a command line.
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new((*app + ".desktop").c_str());
    // The suffix is tried first, so "viewer" finds "viewer.desktop"; a name that already ends in
    // ".desktop" is found here.
    if (!info) info = g_desktop_app_info_new(app->c_str());
    if (!info) return fail("Failed to open " + uri + ": no application named " + *app);
    // A one-element list on the stack, enough because it is needed only during the launch call.
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    gboolean ok = g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error);
    if (!ok) return fail("Failed to open " + uri + " with " + *app + ": " + gerror_text(error));
    return {};
  };
}

std::optional<std::string> OpenerPlugin::initialization_script() const { return std::string(OPENER_SCRIPT); }

void OpenerPlugin::register_commands(ipc::CommandRegistry& reg) {
  using ipc::CallContext;
  reg.sync(plugin_command("opener", "open_url"), {"url"}, [](CallContext& ctx, std::string url) -> Result<void> {
    auto* self = TRY(ctx.plugin_as<OpenerPlugin>());
    return open_in_scope(ctx.plugin_scope, self->launch_, url);
  });
  reg.sync(plugin_command("opener", "open_path"), {"path", "with"},
           [](CallContext& ctx, std::string path, std::optional<std::string> app) -> Result<void> {
             auto* self = TRY(ctx.plugin_as<OpenerPlugin>());
             // The scope is matched against the path as the page sent it, before it becomes a URI.
             TRY(path_in_scope(self->caps_.open_path_scope(), path, app));
             // Gives null for a relative path, which becomes the error below.
             g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
             if (!uri) return fail("Failed to open " + path + ": not an absolute path");
             std::string text = uri;
             return self->launch_(text, app);
           });
}

void ShellOpenPlugin::register_commands(ipc::CommandRegistry& reg) {
  reg.sync(plugin_command("shell", "open"), {"path"}, [](ipc::CallContext& ctx, std::string path) -> Result<void> {
    auto* self = TRY(ctx.plugin_as<ShellOpenPlugin>());
    // Uses the opener's scope instead of the calling plugin's own, so both ways of opening a URL
    // obey the same patterns.
    return open_in_scope(self->caps_.plugin_scope("opener"), self->launch_, path);
  });
}

}  // namespace halvi::plugins
