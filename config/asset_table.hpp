#pragma once
// The embedded web interface: Brotli-compressed files in one blob, found
// through a perfect hash computed at build time (one key compare per lookup).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvi::config {

struct AssetEntry {
  const char* path;      // without the leading "/"
  std::uint64_t offset;  // into the blob
  std::uint32_t compressed_size;
  std::uint32_t size;  // decompressed
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::uint32_t> seeds;  // per bucket displacement
  std::span<const std::int32_t> slots;   // slot -> entry index, or -1
  const unsigned char* blob = nullptr;

  const AssetEntry* find(std::string_view path) const;
  std::span<const unsigned char> compressed(const AssetEntry& e) const { return {blob + e.offset, e.compressed_size}; }
};

// Seeded FNV-1a; the build tool uses the same function to place the keys.
inline std::uint32_t asset_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ (seed * 16777619u);
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

// The table compiled into the program (empty when no web build was embedded).
const AssetTable& embedded_assets();

}  // namespace halvi::config
