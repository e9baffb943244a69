#pragma once
// Owning pointer for GObjects: unref on destruction, move-only.
#include <glib-object.h>

#include <memory>
#include <utility>

namespace halvi::gtk {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  explicit GObjectPtr(T* p) : p_(p) {}  // takes the reference
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  static GObjectPtr ref(T* p) { return GObjectPtr(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
  void reset(T* p = nullptr) {
    if (p_) g_object_unref(p_);
    p_ = p;
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A shared reference to a WebKit or JavaScriptCore object that closures carry
// to the run time and back. The last of them may end on any thread, but those
// objects are not thread-safe: the reference is given back on the main thread.
template <class T>
std::shared_ptr<T> main_released(T* p, void (*release)(T*)) {
  return std::shared_ptr<T>(p, [release](T* q) {
    if (!q) return;
    if (g_main_context_is_owner(g_main_context_default())) {
      release(q);
      return;
    }
    struct Pending {
      T* q;
      void (*release)(T*);
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          pending->release(pending->q);
          return G_SOURCE_REMOVE;
        },
        new Pending{q, release}, [](gpointer data) { delete static_cast<Pending*>(data); });
  });
}

template <class T>
std::shared_ptr<T> main_released_ref(T* object) {
  return main_released<T>(
      static_cast<T*>(g_object_ref(object)), +[](T* o) { g_object_unref(o); });
}

}  // namespace halvi::gtk
