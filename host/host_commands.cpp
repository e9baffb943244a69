/*
 * Registers the page's host commands by name. Each handler is a thin adapter: it takes typed
 * arguments, in the order of the listed names, and passes them to a function elsewhere, or gives a
 * fixed answer or its own argument back where there is nothing to do. The handlers keep no state
 * of their own; the display commands take the data folder from the call context.
 */
#include "host/host_commands.hpp"

#include "host/desktop_commands.hpp"
#include "host/linux_display.hpp"
#include "host/markdown.hpp"
#include "platform/program_files.hpp"

namespace halvi {

void register_host_commands(ipc::CommandRegistry& reg) {
  using computer_use::Permission;
  using computer_use::Permissions;
  using ipc::CallContext;

  // Computer use does not exist on this system: every flag is false.
  reg.sync("get_permissions", {}, [](CallContext&) -> Result<Permissions> { return Permissions{}; });
  // Asking changes nothing and shows no prompt, so the answer equals that of get_permissions.
  reg.sync("request_permissions", {}, [](CallContext&) -> Result<Permissions> { return Permissions{}; });
  reg.sync("open_settings", {"permission"},
           [](CallContext&, Permission) -> Result<void> { return fail(NO_PERMISSION_SETTINGS); });

  reg.sync("get_display_backend", {}, [](CallContext& ctx) -> Result<std::optional<LinuxDisplayBackend>> {
    return get_display_backend(ctx.app.paths().data_dir);
  });
  reg.sync("set_display_backend", {"backend"}, [](CallContext& ctx, LinuxDisplayBackend backend) -> Result<void> {
    return set_display_backend(ctx.app.paths().data_dir, backend);
  });

  reg.async("parse_markdown_command", {"markdown"},
            [](CallContext&, std::string markdown) -> asio::awaitable<Result<std::string>> {
              co_return parse_markdown(markdown);
            });

  // Answers true for any name, even an empty one; a program that is missing shows up only when
  // open_path tries to start it.
  reg.sync("check_app_exists", {"app_name"}, [](CallContext&, std::string) -> Result<bool> { return true; });
  // The page calls this only for WSL servers, which this system never has.
  reg.sync("wsl_path", {"path", "mode"},
           [](CallContext&, std::string path, std::optional<WslPathMode>) -> Result<std::string> { return path; });
  reg.sync("resolve_app_path", {"app_name"},
           [](CallContext&, std::string name) -> Result<std::optional<std::string>> { return name; });

  reg.sync("open_path", {"path", "app_name"},
           [](CallContext&, std::string path, std::optional<std::string> app) -> Result<void> {
             return open_path(path, app);
           });
  reg.sync("ensure_directory", {"path"},
           [](CallContext&, std::string path) -> Result<void> { return ensure_directory(path); });
  reg.sync("open_external_url", {"url"},
           [](CallContext&, std::string url) -> Result<void> { return open_external_url(url); });
  // The Result of resource_dir() is handed on unopened, so a failure to find the folder comes back
  // as this command's error.
  reg.sync("open_open_source_licenses", {},
           [](CallContext&) -> Result<void> { return open_open_source_licenses(resource_dir()); });
}

}  // namespace halvi
