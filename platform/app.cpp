/*
 * Keeps windows by label and host listeners by id, both in maps guarded by one mutex. Lookups hand
 * out shared pointers, so a window found earlier stays alive after its removal. An emitted event
 * reaches the host listeners first and then the page emitter, if one is installed.
 */
#include "platform/app.hpp"

namespace halvi {

App::App(std::string identifier, AppPaths paths, Runtime& runtime)
    : identifier_(std::move(identifier)), paths_(std::move(paths)), runtime_(runtime) {}

void App::add_window(std::shared_ptr<Window> window) {
  std::lock_guard lock(mutex_);
  // The pointer is emptied inside the assignment, after label() has been read. A window already
  // under that label is replaced.
  windows_[window->label()] = std::move(window);
}

void App::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

std::shared_ptr<Window> App::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [_, w] : windows_) out.push_back(w);
  return out;
}

ListenerId App::listen(const std::string& event, Listener fn) {
  std::lock_guard lock(mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(event, std::move(fn)));
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void App::emit_to_host(const std::string& event, const Json& payload) {
  // Filled in id order, which is registration order. A listener removed after the copy still gets
  // this event.
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [_, entry] : listeners_)
      if (entry.first == event) targets.push_back(entry.second);
  }
  // Called outside the lock so a listener may unlisten itself.
  for (auto& fn : targets) fn(payload);
}

void App::emit(const std::string& event, const Json& payload, const std::string& target) {
  emit_to_host(event, payload);
  if (page_emitter) page_emitter(event, payload, target);
}

}  // namespace halvi
