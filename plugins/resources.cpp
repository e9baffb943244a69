/*
 * Finds the application's shared resource table and frees entries by id, for the page's `close`
 * command as well as for host code.
 */
#include "plugins/resources.hpp"

#include "plugins/plugin_commands.hpp"

namespace halvi::plugins {

std::shared_ptr<ResourceTable> ResourceTable::of(App& app) {
  if (auto t = app.try_state<ResourceTable>()) return t;
  app.manage(std::make_shared<ResourceTable>());
  return app.try_state<ResourceTable>();
}

bool ResourceTable::close(std::uint64_t rid) {
  // The entry is moved out under the lock, but its closer runs and its reference is dropped after
  // unlocking, so neither can deadlock by calling back into the table.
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

void ResourcesPlugin::register_commands(ipc::CommandRegistry& reg) {
  reg.sync(plugin_command("resources", "close"), {"rid"}, [](ipc::CallContext& ctx, std::uint64_t rid) -> Result<void> {
    if (!ResourceTable::of(ctx.app)->close(rid)) return fail("Invalid resource id: " + std::to_string(rid));
    return {};
  });
}

}  // namespace halvi::plugins
