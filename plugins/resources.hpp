#pragma once
// Host objects the page holds by resource id (open stores, clipboard images,
// HTTP requests). One table per application, shared by the plugins; the
// "resources" plugin's `close` frees any of them.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>

#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"

namespace halvi::plugins {

// Objects that must stop work when the page frees them.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void close() = 0;
};

class ResourceTable {
 public:
  // The table managed by `app`, created on first use.
  static std::shared_ptr<ResourceTable> of(App& app);

  template <class T>
  std::uint64_t add(std::shared_ptr<T> value) {
    std::function<void()> closer;
    if constexpr (std::is_base_of_v<Closable, T>) closer = [value] { value->close(); };
    std::lock_guard lock(mutex_);
    std::uint64_t rid = next_++;
    entries_[rid] = {std::type_index(typeid(T)), std::move(value), std::move(closer)};
    return rid;
  }

  // The resource of that id when it is a T.
  template <class T>
  Result<std::shared_ptr<T>> get(std::uint64_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T)))
      return fail("Invalid resource id: " + std::to_string(rid));
    return std::static_pointer_cast<T>(it->second.value);
  }

  // Drops the table's reference; answers whether the id was known.
  bool close(std::uint64_t rid);
  // Drops and answers the resource of that id when it is a T.
  template <class T>
  std::shared_ptr<T> take(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    auto value = std::static_pointer_cast<T>(it->second.value);
    entries_.erase(it);
    return value;
  }
  std::size_t size() const;

 private:
  struct Entry {
    std::type_index type = std::type_index(typeid(void));
    std::shared_ptr<void> value;
    std::function<void()> closer;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
};

class ResourcesPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "resources"; }
  static void register_commands(ipc::CommandRegistry& reg);
};

}  // namespace halvi::plugins
