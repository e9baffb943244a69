#pragma once
// The key-value store plugin: the page's store files, opened through the one
// registry of open stores so the host and the page share each file's object.
#include "platform/plugin.hpp"

namespace halvi::plugins {

class StorePlugin : public ShellPlugin {
 public:
  std::string name() const override { return "store"; }
  bool handle(App& app, PluginCall& call) override;
};

}  // namespace halvi::plugins
