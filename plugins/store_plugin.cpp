/*
 * Gives the page commands on key-value stores. `load` opens a store through the shared registry,
 * fills in defaults and answers a resource id, and the other commands find the store again by that
 * id. Loading and saving touch the disk and run on the blocking pool, while reads and changes run
 * synchronously on the store object. Values that a change pushes out are handed to `release`,
 * which frees the larger ones on the pool.
 */
#include "plugins/store_plugin.hpp"

#include "persistence/kv_store.hpp"
#include "persistence/store_paths.hpp"
#include "plugins/plugin_commands.hpp"
#include "plugins/resources.hpp"

namespace halvi::plugins {

using ipc::CallContext;
using persistence::KvStore;

namespace {

// Defaults fill only the keys the store lacks, so values already there win. Defaults that are not
// an object are passed over.
Result<std::uint64_t> load(App& app, const std::string& path, const Json& defaults) {
  auto name = TRY(persistence::store_name(path));
  auto store = TRY(persistence::StoreRegistry::shared().open(app.paths().data_dir / name));
  if (defaults.is_object())
    for (auto& [key, value] : defaults.items())
      if (!store->has(key)) store->set(key, value);
  // The table keeps the store under a new id, which is what the page passes to the other commands.
  return ResourceTable::of(app)->add(store);
}

// The page supplies the id, so the lookup can fail; callers pass its error on.
Result<std::shared_ptr<KvStore>> open_store(CallContext& ctx, std::uint64_t rid) {
  return ResourceTable::of(ctx.app)->get<KvStore>(rid);
}

std::string store_command(std::string_view command) { return plugin_command("store", command); }

// A replaced or removed value may be the page's whole session tree: freeing
// it takes as long as building it did, so it is freed on the blocking pool.
void release(CallContext& ctx, Json old) {
  if (old.empty() || old.is_number() || old.is_boolean()) return;  // nothing worth a thread hop
  // The observer is copied out of the plugin here, so the posted work does not reach back into the
  // plugin later.
  auto* plugin = dynamic_cast<const StorePlugin*>(ctx.plugin);
  StorePlugin::ReleaseObserver observe = plugin ? plugin->release_observer() : nullptr;
  // The lambda is mutable so that the value can be moved into a local. The local dies at the end
  // of the body, which puts the freeing on the pool's thread rather than wherever the lambda
  // itself is destroyed.
  ctx.app.runtime().post_blocking([old = std::move(old), observe = std::move(observe)]() mutable {
    if (observe) observe(old);
    Json gone = std::move(old);
  });
}

}  // namespace

void StorePlugin::register_commands(ipc::CommandRegistry& reg) {
  reg.async(store_command("load"), {"path", "options"},
            [](CallContext& ctx, std::string path,
               std::optional<StoreLoadOptions> options) -> asio::awaitable<Result<std::uint64_t>> {
              Json defaults = options ? options->defaults : Json::object();
              // Captures by reference, so path and defaults must stay in the coroutine's frame
              // until the work has finished; the co_await below holds them there.
              auto work = [&ctx, &path, &defaults] { return load(ctx.app, path, defaults); };
              co_return co_await ctx.app.runtime().blocking_result(work, "Store load worker failed: ");
            });
  reg.sync(store_command("get"), {"rid", "key"},
           [](CallContext& ctx, std::uint64_t rid, std::string key) -> Result<Json> {
             auto store = TRY(open_store(ctx, rid));
             // A missing key answers null, not an error.
             return store->get(key).value_or(Json(nullptr));
           });
  reg.sync(store_command("set"), {"rid", "key", "value"},
           [](CallContext& ctx, std::uint64_t rid, std::string key, Json value) -> Result<void> {
             // The store gives back the value it replaced, so this thread does not pay for freeing
             // it.
             release(ctx, TRY(open_store(ctx, rid))->replace(key, std::move(value)));
             return {};
           });
  reg.sync(store_command("delete"), {"rid", "key"},
           [](CallContext& ctx, std::uint64_t rid, std::string key) -> Result<bool> {
             // An empty answer means the key was not there; false tells the page that nothing was
             // deleted.
             auto removed = TRY(open_store(ctx, rid))->take(key);
             if (!removed) return false;
             release(ctx, std::move(*removed));
             return true;
           });
  reg.sync(store_command("clear"), {"rid"}, [](CallContext& ctx, std::uint64_t rid) -> Result<void> {
    // Takes the whole content out in one step and frees it like a single value.
    release(ctx, TRY(open_store(ctx, rid))->take_all());
    return {};
  });
  reg.sync(store_command("keys"), {"rid"}, [](CallContext& ctx, std::uint64_t rid) -> Result<std::vector<std::string>> {
    return TRY(open_store(ctx, rid))->keys();
  });
  reg.sync(store_command("length"), {"rid"}, [](CallContext& ctx, std::uint64_t rid) -> Result<std::size_t> {
    return TRY(open_store(ctx, rid))->length();
  });
  // Rewrites the whole file, so it runs off the main thread.
  reg.async(store_command("save"), {"rid"}, [](CallContext& ctx, std::uint64_t rid) -> asio::awaitable<Result<void>> {
    // Looks the id up before leaving this thread, so a bad id fails without a trip to the pool.
    // The local pointer keeps the store alive during the save.
    auto store = CO_TRY(open_store(ctx, rid));
    auto work = [&store] { return store->save(); };
    co_return co_await ctx.app.runtime().blocking_result(work, "Store save worker failed: ");
  });
}

}  // namespace halvi::plugins
