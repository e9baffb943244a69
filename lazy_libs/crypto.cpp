/*
 * Defines a chosen set of libcrypto functions in this program and forwards them to the real
 * library through pointers held in one Api. A single table is expanded three times, for the
 * pointer fields, for binding them and for the extern "C" definitions, so a function is added or
 * dropped in one row. The first call of api() opens the library, and its outcome, error included,
 * is kept for later calls.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <string.h>

#include "lazy_libs/lazy_libs.hpp"
#include "lazy_libs/library.hpp"

namespace halvi::lazy_libs {

namespace {

// The library's soname: OpenSSL 3's.
constexpr const char* LIBRARY = "libcrypto.so.3";

// Name, parameters, arguments, the answer without the library: failures,
// a comparison that finds a difference, and a wipe that still wipes.
#define HALVI_CRYPTO_FUNCTIONS(X)                                                                                    \
  X(int, CRYPTO_memcmp, (const void* a, const void* b, size_t n), (a, b, n), 1)                                      \
  X(void, OPENSSL_cleanse, (void* p, size_t n), (p, n), explicit_bzero(p, n))                                        \
  X(const EVP_MD*, EVP_sha256, (void), (), nullptr)                                                                  \
  X(int, EVP_Digest, (const void* d, size_t n, unsigned char* md, unsigned* size, const EVP_MD* type, ENGINE* impl), \
    (d, n, md, size, type, impl), 0)                                                                                 \
  X(EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)                                                                \
  X(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx), void())                                                        \
  X(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl), 0)              \
  X(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t n), (ctx, d, n), 0)                              \
  X(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned* size), (ctx, md, size), 0)              \
  X(EVP_MAC*, EVP_MAC_fetch, (OSSL_LIB_CTX * lib, const char* algorithm, const char* properties),                    \
    (lib, algorithm, properties), nullptr)                                                                           \
  X(void, EVP_MAC_free, (EVP_MAC * mac), (mac), void())                                                              \
  X(EVP_MAC_CTX*, EVP_MAC_CTX_new, (EVP_MAC * mac), (mac), nullptr)                                                  \
  X(void, EVP_MAC_CTX_free, (EVP_MAC_CTX * ctx), (ctx), void())                                                      \
  X(int, EVP_MAC_init, (EVP_MAC_CTX * ctx, const unsigned char* key, size_t n, const OSSL_PARAM params[]),           \
    (ctx, key, n, params), 0)                                                                                        \
  X(int, EVP_MAC_update, (EVP_MAC_CTX * ctx, const unsigned char* d, size_t n), (ctx, d, n), 0)                      \
  X(int, EVP_MAC_final, (EVP_MAC_CTX * ctx, unsigned char* out, size_t* n, size_t size), (ctx, out, n, size), 0)     \
  X(OSSL_PARAM, OSSL_PARAM_construct_size_t, (const char* key, size_t* buf), (key, buf), OSSL_PARAM{})               \
  X(OSSL_PARAM, OSSL_PARAM_construct_uint, (const char* key, unsigned* buf), (key, buf), OSSL_PARAM{})               \
  X(OSSL_PARAM, OSSL_PARAM_construct_end, (void), (), OSSL_PARAM{})

// Each table row becomes one pointer field here, so the signature in a row has to match OpenSSL's
// own declaration.
struct Api {
  // Empty when no error was recorded while opening the library.
  std::optional<std::string> error;
  HALVI_CRYPTO_FUNCTIONS(HALVI_LAZY_POINTER)
};

// The function-local static is initialised once, even when several threads make the first call
// together: the others wait until it is ready.
const Api& api() {
  // The parameter names `lib` and `api` matter, since the bind macro's expansion can only reach
  // the library and the fields through them. Inside the lambda `api` is the struct being filled,
  // not the function.
  static const Api loaded =
      open_library<Api>(LIBRARY, [](Library& lib, Api& api) { HALVI_CRYPTO_FUNCTIONS(HALVI_LAZY_BIND) });
  return loaded;
}

}  // namespace

// Forces the load now instead of at the first OpenSSL call. A later call doesn't retry; it copies
// the same stored answer.
std::optional<std::string> load_crypto() { return api().error; }

}  // namespace halvi::lazy_libs

using halvi::lazy_libs::api;

extern "C" {

// Expanded at global scope with C linkage so the definitions match the names OpenSSL's headers
// declare.
HALVI_CRYPTO_FUNCTIONS(HALVI_LAZY_FORWARD)

}  // extern "C"
