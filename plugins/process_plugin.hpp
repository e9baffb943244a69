#pragma once
// The process plugin: exit and restart for the page. A restart ends the
// application the ordinary way (exit hooks, stores, the single-instance name
// released) and then replaces the process image with a fresh start of the
// same program and arguments, so the new start can never find the old
// instance still holding the name and hand its arguments to it.
#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"

namespace halvi::plugins {

class ProcessPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "process"; }
  static void register_commands(ipc::CommandRegistry& reg);
};

// Whether the page asked for a restart in this process.
bool restart_requested();
// Called by the entry after the application has ended: starts the program
// anew in this process when a restart was asked for; returns only when the
// new image could not be started (logged).
void restart_if_requested();

}  // namespace halvi::plugins
