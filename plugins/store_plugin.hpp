#pragma once
// The key-value store plugin: the page's store files, opened through the one
// registry of open stores so the host and the page share each file's object.
#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"
#include "platform/record.hpp"

namespace halvi::plugins {

// `load`'s options; the page never saves automatically.
struct StoreLoadOptions {
  bool auto_save = false;
  Json defaults = Json::object();  // keys set when the store lacks them
};
HALVI_RECORD(StoreLoadOptions, defaults, field("autoSave", &StoreLoadOptions::auto_save),
             field("defaults", &StoreLoadOptions::defaults, "Record<string, unknown>"))

class StorePlugin : public ShellPlugin {
 public:
  std::string name() const override { return "store"; }
  static void register_commands(ipc::CommandRegistry& reg);
};

}  // namespace halvi::plugins
