#pragma once
// The shared part of the forwarders: opening a library and finding its symbols.
#include <dlfcn.h>

#include <optional>
#include <string>
#include <utility>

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

// A library's table of functions: `Api` has an `error` and one pointer per
// function; `bind` finds them all. With any missing the table is empty.
template <class Api>
Api open_library(const char* soname, void (*bind)(Library&, Api&)) {
  Api api;
  Library lib(soname);
  bind(lib, api);
  if (auto why = lib.finish()) {
    api = Api{};
    api.error = std::move(why);
  }
  return api;
}

}  // namespace halvi::lazy_libs

// Every forwarder is hidden: the executable is linked with --export-dynamic,
// and an exported forwarder would catch the libraries' own internal calls
// (and answer them "library missing" after a half-failed load).
#define HALVI_LAZY_HIDDEN __attribute__((visibility("hidden")))

// For a list of plain functions, each X(return type, name, parameters,
// arguments, the answer without the library): a table's pointer, finding
// it, and the forwarding definition (outside any namespace, in extern "C").
#define HALVI_LAZY_POINTER(ret, name, params, args, none) decltype(&::name) name = nullptr;
#define HALVI_LAZY_BIND(ret, name, params, args, none) lib.bind(#name, api.name);
#define HALVI_LAZY_FORWARD(ret, name, params, args, none) \
  HALVI_LAZY_HIDDEN ret name params {                     \
    auto f = api().name;                                  \
    return f ? f args : none;                             \
  }
