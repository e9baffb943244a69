/*
 * Answers the page's commands on key-value stores. Loading opens a store and registers it in the
 * app's resource table, and the id it returns is what later commands must pass to reach the same
 * store. Load and save are answered through a blocking worker, the other commands directly.
 */
#include "platform/plugins/store_plugin.hpp"

#include "persistence/common.hpp"
#include "persistence/kv_store.hpp"
#include "platform/plugins/call_args.hpp"
#include "platform/plugins/resources.hpp"

namespace halvi::plugins {

using persistence::KvStore;

namespace {

Result<Json> load(App& app, const std::string& path, const Json& defaults) {
  auto name = TRY(persistence::store_name(path));
  auto store = TRY(persistence::StoreRegistry::shared().open(app.paths().data_dir / name));
  // Defaults only fill gaps: a store holding a=1, loaded with defaults a=0 and b=2, ends with a=1
  // and b=2. Anything but an object is ignored.
  if (defaults.is_object())
    for (auto& [key, value] : defaults.items())
      if (!store->has(key)) store->set(key, value);
  return Json(ResourceTable::of(app)->add(store));
}

}  // namespace

bool StorePlugin::handle(App& app, PluginCall& call) {
  const std::string& cmd = call.command;
  if (cmd == "load") {
    auto path = string_arg(call, "path");
    if (!path) return answer(call, [&]() -> Result<Json> { return fail(path.error()); });
    Json defaults = Json::object();
    if (auto options = call.args.find("options"); options != call.args.end() && options->is_object())
      defaults = options->value("defaults", Json::object());
    // The path and defaults are captured by value because the work can outlive this call's locals;
    // the app is captured by reference and must outlive the work.
    return answer_blocking(app, call, "Store load worker failed",
                           [&app, path = *path, defaults] { return load(app, path, defaults); });
  }
  static const char* MEMORY_COMMANDS[] = {"get", "set", "delete", "clear", "keys", "length", "save"};
  // Refuses foreign commands before looking at the resource id, so they get no reply here.
  if (std::find(std::begin(MEMORY_COMMANDS), std::end(MEMORY_COMMANDS), cmd) == std::end(MEMORY_COMMANDS)) return false;
  auto rid = rid_arg(call);
  auto store = rid ? ResourceTable::of(app)->get<KvStore>(*rid) : Result<std::shared_ptr<KvStore>>(fail(rid.error()));
  if (!store) return answer(call, [&]() -> Result<Json> { return fail(store.error()); });
  KvStore& s = **store;
  // The captured shared pointer keeps the store alive until the save has finished.
  if (cmd == "save")
    return answer_blocking(app, call, "Store save worker failed", [keep = *store]() -> Result<Json> {
      TRY(keep->save());
      return Json(nullptr);
    });
  return answer(call, [&]() -> Result<Json> {
    if (cmd == "keys") return Json(s.keys());
    if (cmd == "length") return Json(s.length());
    if (cmd == "clear") {
      s.clear();
      return Json(nullptr);
    }
    auto key = TRY(string_arg(call, "key"));
    // A missing key reads as null, just like a key that holds null.
    if (cmd == "get") return s.get(key).value_or(Json(nullptr));
    if (cmd == "delete") return Json(s.remove(key));
    auto value = call.args.find("value");
    s.set(key, value == call.args.end() ? Json(nullptr) : *value);
    return Json(nullptr);
  });
}

}  // namespace halvi::plugins
