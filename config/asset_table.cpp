/*
 * Looks up an embedded file with two hashes: seed 0 picks a bucket, and that bucket's own seed
 * then picks the slot holding the entry's index.
 */
#include "config/asset_table.hpp"

#include <cstring>

namespace halvi::config {

const AssetEntry* AssetTable::find(std::string_view path) const {
  // Also keeps the two modulo operations below from dividing by zero.
  if (entries.empty() || seeds.empty() || slots.empty()) return nullptr;
  std::uint32_t bucket = asset_hash(path, 0) % seeds.size();
  std::uint32_t slot = asset_hash(path, seeds[bucket]) % slots.size();
  std::int32_t index = slots[slot];
  if (index < 0) return nullptr;
  const AssetEntry& e = entries[static_cast<size_t>(index)];
  // A path outside the table can land on an occupied slot, so the full name decides.
  if (std::strlen(e.path) != path.size() || std::memcmp(e.path, path.data(), path.size()) != 0) return nullptr;
  return &e;
}

}  // namespace halvi::config
