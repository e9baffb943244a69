/*
 * Each non-null pointer held here stands for one reference count, which moves with the object and
 * is given up through reset().
 */
#pragma once
// Owning pointer for GObjects: unref on destruction, move-only.
#include <glib-object.h>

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

  // Adds a reference, so the caller keeps its own, whereas the constructor takes over the
  // caller's. Null gives an empty pointer without calling g_object_ref.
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

}  // namespace halvi::gtk
