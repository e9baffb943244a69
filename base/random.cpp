#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/hex.hpp"

namespace halvi {

namespace {
// The kernel's generator, as OpenSSL's seeds itself from; asking it directly
// spares the start-up OpenSSL's initialisation (about a millisecond and a half).
Result<void> fill_random(unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::getrandom(bytes, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("random source unavailable");
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

Result<std::string> random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  TRY(fill_random(bytes.data(), count));
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), count));
}

Result<std::string> random_uuid() {
  unsigned char b[16];
  TRY(fill_random(b, sizeof b));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_lower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace halvi
