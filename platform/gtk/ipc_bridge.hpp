#pragma once
// The host side of the IPC bridge, free of toolkit calls: checks the sender,
// routes host commands to the registry and "plugin:NAME|CMD" calls through
// the capability tables to their plugin.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/capabilities.hpp"
#include "platform/app.hpp"
#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"

namespace halvi::gtk {

// "scheme://host[:port]" of a URL, lowercased scheme and host; empty when none.
std::string origin_of(std::string_view url);

class IpcBridge {
 public:
  IpcBridge(App& app, const ipc::CommandRegistry& registry, const config::CapabilityTable& caps,
            std::string invoke_key, std::vector<std::string> local_origins);

  void add_plugin(std::shared_ptr<ShellPlugin> plugin);
  const std::vector<std::shared_ptr<ShellPlugin>>& plugins() const { return plugins_; }

  bool is_local(std::string_view url) const;
  const std::string& key() const { return key_; }

  // One raw message from the main frame of `window`, whose page is `page_url`.
  // `reply` gets {"ok": value} or {"err": text} as JSON text, on the main thread.
  void handle(const std::string& window, const std::string& page_url, std::string_view message,
              std::function<void(std::string)> reply,
              std::function<void(std::uint64_t channel, Json value)> channel_send);

  static std::string encode(const Result<Json>& r);

 private:
  void handle_plugin(const std::string& window, bool local, const std::string& cmd, Json args,
                     std::function<void(Result<Json>)> reply);

  App& app_;
  const ipc::CommandRegistry& registry_;
  const config::CapabilityTable& caps_;
  std::string key_;
  std::vector<std::string> local_origins_;
  std::vector<std::shared_ptr<ShellPlugin>> plugins_;
};

}  // namespace halvi::gtk
