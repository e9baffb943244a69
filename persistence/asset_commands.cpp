#include "persistence/asset_commands.hpp"

#include "persistence/asset_gc.hpp"
#include "persistence/assets.hpp"

namespace halvi {

namespace {
constexpr const char* WORKER_FAILED = "Persisted asset worker failed: ";
}

// The work lambdas capture by reference only: the run time's blocking()
// destroys non-trivial captures twice under g++ 12. The command's frame owns
// the arguments until the work has finished.
void register_asset_commands(ipc::CommandRegistry& reg) {
  reg.async("store_asset", {"mime", "data"},
            [](ipc::CallContext& ctx, std::string mime, std::string data) -> asio::awaitable<Result<std::string>> {
              auto dir = CO_TRY(persistence::app_data_dir(ctx.app));
              co_return co_await ctx.app.runtime().blocking_result(
                  [&dir, &mime, &data] { return persistence::store_asset(dir, mime, data); }, WORKER_FAILED);
            });
  reg.async("load_asset", {"url", "mime"},
            [](ipc::CallContext& ctx, std::string url, std::string mime) -> asio::awaitable<Result<std::string>> {
              auto dir = CO_TRY(persistence::app_data_dir(ctx.app));
              co_return co_await ctx.app.runtime().blocking_result(
                  [&dir, &url, &mime] { return persistence::read_asset(dir, url, mime); }, WORKER_FAILED);
            });
  reg.sync("gc_assets", {}, [](ipc::CallContext& ctx) -> Result<bool> { return persistence::gc_assets(ctx.app); });
}

}  // namespace halvi
