#pragma once
// The dialog plugin: folder and file pickers, the save picker, messages and
// yes/no questions. Every dialog answers through its "response" signal, so
// the main loop keeps running while it is open (the close fallback included).
#include "platform/plugin.hpp"

namespace halvi::plugins {

class DialogPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "dialog"; }
  bool handle(App& app, PluginCall& call) override;
};

}  // namespace halvi::plugins
