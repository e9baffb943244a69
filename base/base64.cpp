#include "base/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace halvi {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Set in every table entry of a character outside the alphabet; above the
// 24 data bits, so one test per block catches any bad character in it.
constexpr std::uint32_t BAD = 0x01000000;

// One table per position of a quad, holding the sextet already shifted into
// place: a quad decodes with four loads and three ORs.
constexpr std::array<std::uint32_t, 256> make_table(int shift) {
  std::array<std::uint32_t, 256> t{};
  t.fill(BAD);
  for (std::uint32_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = i << shift;
  return t;
}
constexpr auto D0 = make_table(18);
constexpr auto D1 = make_table(12);
constexpr auto D2 = make_table(6);
constexpr auto D3 = make_table(0);

// Slices below this many quads are not worth a thread (about 8 MB of text).
constexpr std::size_t PARALLEL_QUADS = 2'000'000;

// Decodes `quads` complete quads; answers the OR of their table entries.
std::uint32_t decode_quads(const unsigned char* in, char* o, std::size_t quads) {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < quads; ++i, in += 4, o += 3) {
    std::uint32_t v = D0[in[0]] | D1[in[1]] | D2[in[2]] | D3[in[3]];
    bad |= v;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  return bad;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  auto in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, o = 0, n = bytes.size();
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = ALPHABET[v >> 18];
    out[o++] = ALPHABET[(v >> 12) & 63];
    out[o++] = ALPHABET[(v >> 6) & 63];
    out[o++] = ALPHABET[v & 63];
  }
  if (std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out[o++] = ALPHABET[v >> 18];
    out[o++] = ALPHABET[(v >> 12) & 63];
    out[o++] = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  auto in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t full = text.size() - (pad ? 4 : 0);
  std::uint32_t bad = 0;
  std::string out;
  // Written in place without zero-filling first: images are large.
  const std::size_t size = text.size() / 4 * 3 - pad;
  // libstdc++ 12 hands the operation the capacity, not the size asked for.
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    // Large images decode in parallel slices: alone, decoding would cost
    // about as much as hashing and writing the bytes together.
    std::size_t quads = full / 4;
    unsigned slices = quads < PARALLEL_QUADS ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    if (slices == 1) {
      bad |= decode_quads(in, o, quads);
    } else {
      std::vector<std::uint32_t> slice_bad(slices, 0);
      std::vector<std::jthread> workers;
      std::size_t per = (quads + slices - 1) / slices;
      for (unsigned k = 1; k < slices; ++k) {
        std::size_t first = std::min(quads, per * k), count = std::min(quads, first + per) - first;
        workers.emplace_back(
            [&, k, first, count] { slice_bad[k] = decode_quads(in + first * 4, o + first * 3, count); });
      }
      slice_bad[0] = decode_quads(in, o, std::min(per, quads));
      workers.clear();
      for (auto b : slice_bad) bad |= b;
    }
    o += quads * 3;
    if (pad) {
      const unsigned char* q = in + full;
      // The unused low bits of the last character must be zero.
      std::uint32_t v = D0[q[0]] | D1[q[1]] | (pad == 1 ? D2[q[2]] : 0);
      bad |= v & BAD;
      if (v & (pad == 1 ? 0xffu : 0xffffu)) bad |= BAD;
      o[0] = static_cast<char>(v >> 16);
      if (pad == 1) o[1] = static_cast<char>(v >> 8);
    }
    return size;
  });
  if (bad & BAD) return std::nullopt;
  return out;
}

}  // namespace halvi
