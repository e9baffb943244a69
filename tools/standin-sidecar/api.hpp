// The stand-in's small in-memory model of the sidecar's HTTP API: projects,
// sessions, messages, configuration, providers, files on the real disk and
// the global event stream that reports each change.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace standin {

struct ApiSettings {
  std::string version;
  // ok | 204 | 401 | 500 | hang
  std::string health = "ok";
  // When set, health checks wait (at most 60 s) until this file exists.
  std::string health_hold;
  std::chrono::milliseconds heartbeat{10000};
  // Waits up to the given time; true once the program is stopping.
  std::function<bool(std::chrono::milliseconds)> wait_stop;
};

class Api {
 public:
  explicit Api(ApiSettings settings);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Answers every API path of `server`; unknown operations get 404.
  void install(httplib::Server& server);
  // Ends open event streams at once.
  void shutdown();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace standin
