#pragma once
// The shared part of the forwarders: opening a library and finding its symbols.
#include <dlfcn.h>

#include <optional>
#include <string>

namespace halvi::lazy_libs {

class Library {
 public:
  explicit Library(const char* soname) : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
      const char* why = dlerror();
      error_ = why ? why : std::string("cannot load ") + soname;
    }
  }
  template <class F>
  void bind(const char* name, F& f) {
    if (error_) return;
    f = reinterpret_cast<F>(dlsym(handle_, name));
    if (!f) error_ = std::string(soname_) + " has no " + name;
  }
  // Why the library or one of its symbols is missing; half a library is
  // none, so it is then closed again.
  std::optional<std::string> finish() {
    if (error_ && handle_) dlclose(handle_);
    return error_;
  }

 private:
  const char* soname_;
  void* handle_;
  std::optional<std::string> error_;
};

}  // namespace halvi::lazy_libs
