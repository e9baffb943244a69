/*
 * Keeps objects for the page under numeric ids in one table per app, created on first use. The
 * resources plugin's `close` removes an entry, and closing the same id again is an error.
 */
#include "platform/plugins/resources.hpp"

#include "platform/plugins/call_args.hpp"

namespace halvi::plugins {

std::shared_ptr<ResourceTable> ResourceTable::of(App& app) {
  if (auto t = app.try_state<ResourceTable>()) return t;
  app.manage(std::make_shared<ResourceTable>());
  return app.try_state<ResourceTable>();
}

bool ResourceTable::close(std::uint64_t rid) {
  // Declared outside the lock, so the closer runs and the entry is destroyed after the mutex is
  // released; a slow closer does not hold up other users of the table.
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return false;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  if (entry.closer) entry.closer();
  return true;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool ResourcesPlugin::handle(App& app, PluginCall& call) {
  if (call.command != "close") return false;
  return answer(call, [&]() -> Result<Json> {
    auto rid = TRY(rid_arg(call));
    if (!ResourceTable::of(app)->close(rid)) return fail("Invalid resource id: " + std::to_string(rid));
    return Json(nullptr);
  });
}

}  // namespace halvi::plugins
