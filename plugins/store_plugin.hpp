#pragma once
// The key-value store plugin: the page's store files, opened through the one
// registry of open stores so the host and the page share each file's object.
#include <functional>

#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"
#include "platform/record.hpp"

namespace halvi::plugins {

// `load`'s options; the page never saves automatically.
struct StoreLoadOptions {
  bool auto_save = false;
  Json defaults = Json::object();  // keys set when the store lacks them
};
HALVI_RECORD(StoreLoadOptions, Defaults, field("autoSave", &StoreLoadOptions::auto_save),
             field("defaults", &StoreLoadOptions::defaults, "Record<string, unknown>"))

class StorePlugin : public ShellPlugin {
 public:
  std::string name() const override { return "store"; }
  static void register_commands(ipc::CommandRegistry& reg);

  // Called with each value a set, delete or clear let go, on the thread that
  // frees it (tests).
  using ReleaseObserver = std::function<void(const Json&)>;
  void observe_releases(ReleaseObserver observer) { release_observer_ = std::move(observer); }
  const ReleaseObserver& release_observer() const { return release_observer_; }

 private:
  ReleaseObserver release_observer_;
};

}  // namespace halvi::plugins
