#pragma once
// The opener and shell plugins: links and paths go to the desktop's default
// handler, only within the opener's scopes. The opener's page script sends
// new-window links (target "_blank", Ctrl or Shift) and window.open there too.
#include <functional>

#include "config/capabilities.hpp"
#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"

namespace halvi::plugins {

// Hands a URI to the desktop: the default handler, or the named application.
using Launcher = std::function<Result<void>(const std::string& uri, const std::optional<std::string>& app)>;
Launcher desktop_launcher();

class OpenerPlugin : public ShellPlugin {
 public:
  explicit OpenerPlugin(const config::CapabilityTable& caps, Launcher launch = desktop_launcher())
      : caps_(caps), launch_(std::move(launch)) {}
  std::string name() const override { return "opener"; }
  std::optional<std::string> initialization_script() const override;
  static void register_commands(ipc::CommandRegistry& reg);

 private:
  const config::CapabilityTable& caps_;
  Launcher launch_;
};

// The shell plugin's `open`, the page's fallback for link text: the same
// URL schemes as the opener, nothing else.
class ShellOpenPlugin : public ShellPlugin {
 public:
  explicit ShellOpenPlugin(const config::CapabilityTable& caps, Launcher launch = desktop_launcher())
      : caps_(caps), launch_(std::move(launch)) {}
  std::string name() const override { return "shell"; }
  static void register_commands(ipc::CommandRegistry& reg);

 private:
  const config::CapabilityTable& caps_;
  Launcher launch_;
};

}  // namespace halvi::plugins
