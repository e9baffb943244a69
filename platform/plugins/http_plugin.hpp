#pragma once
// The HTTP plugin: the page's fetch, within the URL scope of its commands.
#include <memory>

#include "platform/plugin.hpp"
#include "platform/plugins/http_engine.hpp"

namespace halvi::plugins {

// The request of a "clientConfig" argument, refused outside the scope.
Result<FetchRequest> fetch_request(const Json& config, const std::vector<std::string>& scope);

class HttpPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "http"; }
  bool handle(App& app, PluginCall& call) override;
  void on_exit(App&) override { engine_.reset(); }

 private:
  HttpEngine& engine();
  std::shared_ptr<HttpEngine> engine_;
};

}  // namespace halvi::plugins
