#pragma once
// The HTTP plugin: the page's fetch, within the URL scope of its commands.
#include <memory>

#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"
#include "plugins/http_engine.hpp"

namespace halvi::plugins {

// The request of a "clientConfig" argument, refused outside the scope.
// Header names and values arrive as byte strings.
Result<FetchRequest> fetch_request(const Json& config, const std::vector<std::string>& scope);
// What the page gets for a response head: header values as byte strings, so
// any bytes a server sends reach it.
Json response_head_json(const ResponseHead& head, std::uint64_t rid);

class HttpPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "http"; }
  static void register_commands(ipc::CommandRegistry& reg);
  void on_exit(App&) override { engine_.reset(); }

 private:
  HttpEngine& engine();
  std::shared_ptr<HttpEngine> engine_;
};

}  // namespace halvi::plugins
