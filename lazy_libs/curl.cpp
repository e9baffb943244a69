/*
 * Provides libcurl's functions to the rest of the program and passes the calls to a library opened
 * on first use. Functions with fixed parameters come from one table, which yields the pointer
 * fields, their binding and the forwarding definitions. Three more are written by hand, two of
 * them because they take variable arguments. All share the Api returned by api(), and without the
 * library callers get ordinary curl error values or null.
 */
#include "lazy_libs/lazy_libs.hpp"

// The definitions below replace libcurl's declarations, not its macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "lazy_libs/library.hpp"

namespace halvi::lazy_libs {

namespace {

// The library's soname: stable since libcurl 7.16, in 8.x too.
constexpr const char* LIBRARY = "libcurl.so.4";

// The plain functions: name, parameters, arguments, the answer without the library.
#define HALVI_CURL_FUNCTIONS(X)                                                                                     \
  X(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)                                           \
  X(CURL*, curl_easy_init, (void), (), nullptr)                                                                     \
  X(void, curl_easy_cleanup, (CURL * h), (h), void())                                                               \
  X(CURLcode, curl_easy_pause, (CURL * h, int mask), (h, mask), CURLE_FAILED_INIT)                                  \
  X(CURLcode, curl_easy_perform, (CURL * h), (h), CURLE_FAILED_INIT)                                                \
  X(char*, curl_easy_escape, (CURL * h, const char* s, int n), (h, s, n), nullptr)                                  \
  X(void, curl_free, (void* p), (p), void())                                                                        \
  X(CURLM*, curl_multi_init, (void), (), nullptr)                                                                   \
  X(CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_BAD_HANDLE)                                              \
  X(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL * h), (m, h), CURLM_BAD_HANDLE)                              \
  X(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL * h), (m, h), CURLM_BAD_HANDLE)                           \
  X(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running), CURLM_BAD_HANDLE)                       \
  X(CURLMcode, curl_multi_poll, (CURLM * m, curl_waitfd * fds, unsigned n, int timeout_ms, int* ret),               \
    (m, fds, n, timeout_ms, ret), CURLM_BAD_HANDLE)                                                                 \
  X(CURLMcode, curl_multi_wakeup, (CURLM * m), (m), CURLM_BAD_HANDLE)                                               \
  X(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left), nullptr)                                     \
  X(curl_slist*, curl_slist_append, (curl_slist * list, const char* s), (list, s), nullptr)                         \
  X(void, curl_slist_free_all, (curl_slist * list), (list), void())                                                 \
  X(CURLU*, curl_url, (void), (), nullptr)                                                                          \
  X(void, curl_url_cleanup, (CURLU * u), (u), void())                                                               \
  X(CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned flags), (u, what, part, flags),      \
    CURLUE_BAD_HANDLE)                                                                                              \
  X(CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned flags), (u, what, part, flags), \
    CURLUE_BAD_HANDLE)

struct Api {
  std::optional<std::string> error;
  HALVI_CURL_FUNCTIONS(HALVI_LAZY_POINTER)
  decltype(&::curl_easy_setopt) curl_easy_setopt = nullptr;
  // A `...` can't be handed on as an argument list, so the variadic functions stay out of the
  // table. The leading `::` picks curl's declaration rather than the field of the same name.
  decltype(&::curl_easy_getinfo) curl_easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) curl_easy_strerror = nullptr;
};

const Api& api() {
  // Runs once per process, under the language's lock for static initialisation, so a failed load
  // is remembered and not tried again.
  static const Api loaded = open_library<Api>(LIBRARY, [](Library& lib, Api& api) {
    HALVI_CURL_FUNCTIONS(HALVI_LAZY_BIND)
    lib.bind("curl_easy_setopt", api.curl_easy_setopt);
    // The string is the symbol to look up, and the compiler can't check it against the field: keep
    // the two names equal.
    lib.bind("curl_easy_getinfo", api.curl_easy_getinfo);
    lib.bind("curl_easy_strerror", api.curl_easy_strerror);
  });
  return loaded;
}

}  // namespace

// Lets a caller load the library early and learn why it failed; an empty answer means no error was
// recorded.
std::optional<std::string> load_curl() { return api().error; }

}  // namespace halvi::lazy_libs

using halvi::lazy_libs::api;

extern "C" {

// Without the library, curl_easy_init answers null and curl_easy_perform CURLE_FAILED_INIT, for
// example, so callers can use their normal failure paths.
HALVI_CURL_FUNCTIONS(HALVI_LAZY_FORWARD)

HALVI_LAZY_HIDDEN const char* curl_easy_strerror(CURLcode code) {
  auto f = api().curl_easy_strerror;
  // The fallback ignores `code`, so even CURLE_OK gets this text. It is a literal, which callers
  // must not free.
  return f ? f(code) : "libcurl could not be loaded";
}

// The option's number says the type of its one argument.
HALVI_LAZY_HIDDEN CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  auto f = api().curl_easy_setopt;
  // Leaves before va_start, so there is no va_end to match.
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  // Curl numbers its options in bands of 10000 by argument type, and the tests go upwards so each
  // branch sees one band. CURLOPT_TIMEOUT (13) reads a long, CURLOPT_URL (10002) an object
  // pointer, CURLOPT_WRITEFUNCTION (20011) a function pointer and CURLOPT_INFILESIZE_LARGE (30115)
  // a curl_off_t. Reading a type the caller didn't pass is undefined, so numeric options need a
  // real long, such as 1L, not a plain int.
  if (option < CURLOPTTYPE_OBJECTPOINT)
    r = f(h, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    r = f(h, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    r = f(h, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    r = f(h, option, va_arg(ap, curl_off_t));
  else
    r = f(h, option, va_arg(ap, void*));
  // Must run in this function before it returns, which is why the result waits in `r`.
  va_end(ap);
  return r;
}

// Every kind of information is answered through a pointer.
HALVI_LAZY_HIDDEN CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  auto f = api().curl_easy_getinfo;
  // The caller's variable is left unwritten here, so the returned code has to be checked before
  // using it.
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // One void* serves for long*, char** and the rest: libcurl picks the type to write from `info`,
  // so the caller's pointer must match it.
  CURLcode r = f(h, info, va_arg(ap, void*));
  va_end(ap);
  return r;
}

}  // extern "C"
