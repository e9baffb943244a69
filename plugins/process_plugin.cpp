#include "plugins/process_plugin.hpp"

#include <linux/close_range.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/file_read.hpp"
#include "base/os_error.hpp"
#include "platform/log.hpp"
#include "plugins/plugin_commands.hpp"

namespace halvi::plugins {

namespace {
std::atomic<bool> RESTART{false};

// The program's own argument vector, exactly as it was started.
std::vector<std::string> own_arguments() {
  std::string raw = read_file("/proc/self/cmdline").value_or("");
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i)
    if (raw[i] == '\0') {
      args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  return args;
}
}  // namespace

void ProcessPlugin::register_commands(ipc::CommandRegistry& reg) {
  // The answer goes out before the loop ends; exit runs from the loop.
  reg.deferred(plugin_command("process", "exit"), {"code"},
               [](ipc::CallContext& ctx, ipc::Reply<void> reply, std::optional<int> code) {
                 reply({});
                 ctx.app.exit(code.value_or(0));
               });
  reg.deferred(plugin_command("process", "restart"), {}, [](ipc::CallContext& ctx, ipc::Reply<void> reply) {
    RESTART = true;
    reply({});
    ctx.app.exit(0);
  });
}

bool restart_requested() { return RESTART.load(); }

void restart_if_requested() {
  if (!RESTART.load()) return;
  auto args = own_arguments();
  if (args.empty()) {
    log::error("halvi_lib", "Failed to restart: the program's arguments are unreadable");
    return;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Nothing of this image but the standard streams reaches the next one.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execv("/proc/self/exe", argv.data());
  log::error("halvi_lib", "Failed to restart: " + errno_text());
}

}  // namespace halvi::plugins
