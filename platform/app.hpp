#pragma once
// The application handle: managed state by type, windows by label, events
// both ways, per-user paths and the run time. The toolkit layer (gtk_shell)
// fills in the window and page hooks; tests use it headless.
#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"

namespace halvi {

// A window with its webview. Calls are safe from any thread: they hop to
// the main thread. Methods that answer need the main thread (asserted).
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Runs script in the window's page (fire and forget).
  virtual void eval(std::string script) = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> show() = 0;
};

using ListenerId = std::uint64_t;

class App {
 public:
  App(std::string identifier, AppPaths paths, Runtime& runtime);
  virtual ~App() = default;

  const std::string& identifier() const { return identifier_; }
  const AppPaths& paths() const { return paths_; }
  Runtime& runtime() { return runtime_; }

  // Registers a managed state; like the framework, the first registration wins.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Windows by label.
  void add_window(std::shared_ptr<Window> window);
  void remove_window(const std::string& label);
  std::shared_ptr<Window> window(const std::string& label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // Events: host listeners hear events from the host and from pages; pages
  // hear them through `page_emitter` (installed by the IPC bridge).
  using Listener = std::function<void(const Json& payload)>;
  ListenerId listen(const std::string& event, Listener fn);
  void unlisten(ListenerId id);
  // Emits to every host listener and every page (target empty = all windows).
  void emit(const std::string& event, const Json& payload, const std::string& target = {});
  // Delivers to host listeners only (events that came from a page).
  void emit_to_host(const std::string& event, const Json& payload);
  std::function<void(const std::string& event, const Json& payload, const std::string& target)> page_emitter;

  // Asks the event loop to end with `code`; installed by the toolkit layer.
  std::function<void(int code)> exit_hook;
  void exit(int code) {
    if (exit_hook) exit_hook(code);
  }

 private:
  std::string identifier_;
  AppPaths paths_;
  Runtime& runtime_;
  mutable std::mutex mutex_;
  std::map<std::type_index, std::any> states_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  std::map<ListenerId, std::pair<std::string, Listener>> listeners_;
  ListenerId next_listener_ = 1;
};

}  // namespace halvi
