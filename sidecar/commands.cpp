/*
 * Registers the sidecar's IPC commands as thin lambdas over sidecar functions. The CLI installer
 * and the setter of the default server URL are async and hand their work to blocking_result; the
 * others do it inside the handler. Commands that need the data directory get it from data_dir
 * first, and an error there ends them.
 */
#include "sidecar/commands.hpp"

#include "sidecar/cli_install.hpp"
#include "sidecar/server_settings.hpp"
#include "sidecar/server_state.hpp"

namespace halvi {

namespace {
Result<std::filesystem::path> data_dir(ipc::CallContext& ctx) {
  auto dir = ctx.app.paths().data_dir;
  // File names joined to an empty path would be relative to the working directory, so it is
  // reported as an error.
  if (dir.empty()) return fail("Failed to resolve app data directory: no data directory");
  return dir;
}
}  // namespace

void register_sidecar_commands(ipc::CommandRegistry& reg) {
  reg.sync("kill_sidecar", {}, [](ipc::CallContext& ctx) -> Result<void> {
    sidecar::kill_sidecar(ctx.app);
    return {};
  });
  // Runs the installer, so it stays off the main thread.
  reg.async("install_cli", {}, [](ipc::CallContext& ctx) -> asio::awaitable<Result<std::string>> {
    auto job = [] { return sidecar::install_cli(); };
    co_return co_await ctx.app.runtime().blocking_result(job, "CLI install worker failed: ");
  });
  reg.sync("get_default_server_url", {}, [](ipc::CallContext& ctx) -> Result<std::optional<std::string>> {
    return sidecar::get_default_server_url(TRY(data_dir(ctx)));
  });
  reg.async("set_default_server_url", {"url"},
            [](ipc::CallContext& ctx, const std::optional<std::string>& url) -> asio::awaitable<Result<void>> {
              auto dir = data_dir(ctx);
              if (!dir) co_return fail(dir.error());
              // The job owns copies of the directory and the URL, so it refers to nothing in the
              // coroutine's frame.
              auto job = [dir = *dir, url] { return sidecar::set_default_server_url(dir, url); };
              co_return co_await ctx.app.runtime().blocking_result(job, "Settings worker failed: ");
            });
  reg.sync("get_wsl_config", {},
           [](ipc::CallContext&) -> Result<sidecar::WslConfig> { return sidecar::get_wsl_config(); });
  reg.sync("set_wsl_config", {"config"}, [](ipc::CallContext& ctx, sidecar::WslConfig config) -> Result<void> {
    return sidecar::set_wsl_config(TRY(data_dir(ctx)), config);
  });
}

}  // namespace halvi
