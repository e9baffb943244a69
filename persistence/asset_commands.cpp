/*
 * Registers the three asset commands. Storing and loading first resolve the data directory, answer
 * its error if there is none, and then await the file work through the runtime's blocking call.
 * The sweep command is synchronous because it only starts background work and answers whether it
 * did.
 */
#include "persistence/asset_commands.hpp"

#include "persistence/asset_gc.hpp"
#include "persistence/assets.hpp"

namespace halvi {

namespace {
constexpr const char* WORKER_FAILED = "Persisted asset worker failed: ";
}

void register_asset_commands(ipc::CommandRegistry& reg) {
  reg.async("store_asset", {"mime", "data"},
            [](ipc::CallContext& ctx, std::string mime, std::string data) -> asio::awaitable<Result<std::string>> {
              auto dir = CO_TRY(persistence::app_data_dir(ctx.app));
              // The references point into the coroutine's frame, which holds dir and the by-value
              // parameters across the wait below.
              auto work = [&dir, &mime, &data] { return persistence::store_asset(dir, mime, data); };
              co_return co_await ctx.app.runtime().blocking_result(work, WORKER_FAILED);
            });
  reg.async("load_asset", {"url", "mime"},
            [](ipc::CallContext& ctx, std::string url, std::string mime) -> asio::awaitable<Result<std::string>> {
              auto dir = CO_TRY(persistence::app_data_dir(ctx.app));
              auto work = [&dir, &url, &mime] { return persistence::read_asset(dir, url, mime); };
              co_return co_await ctx.app.runtime().blocking_result(work, WORKER_FAILED);
            });
  reg.sync("gc_assets", {}, [](ipc::CallContext& ctx) -> Result<bool> { return persistence::gc_assets(ctx.app); });
}

}  // namespace halvi
