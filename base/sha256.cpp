/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for bytes in memory and block by
 * block for a file. Both ways end in the same hex conversion, and a file that cannot be opened or
 * read gives error text instead of a digest.
 */
#include "base/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.hpp"
#include "base/file_read.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"

namespace halvi {

namespace {
// Frees the context on the early return after a failed read too.
struct EvpCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~EvpCtx() { EVP_MD_CTX_free(ctx); }
};

std::string digits(const unsigned char* md, unsigned len) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return digits(md, len);
}

Result<std::string> sha256_file(const std::filesystem::path& file) {
  auto opened = open_regular_file(file);
  if (!opened) return fail("Failed to open file for verification: " + opened.error().text);
  UniqueFd fd = std::move(*opened);
  EvpCtx h;
  EVP_DigestInit_ex(h.ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to verify file: " + errno_text());
    }
    // Zero bytes mean the end of the file; a short read is hashed for just the n bytes it filled.
    if (n == 0) break;
    EVP_DigestUpdate(h.ctx, buffer.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(h.ctx, md, &len);
  return digits(md, len);
}

}  // namespace halvi
