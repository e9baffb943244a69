/*
 * Builds a table in which each key owns one slot. Keys are grouped into buckets by their hash
 * under seed 0, then a bucket tries seeds from 1 upward until its keys land on free slots that
 * differ from each other. A reader must hash the same way, with the sizes of the two vectors as
 * moduli.
 */
#include "config/perfect_hash.hpp"

#include <algorithm>
#include <stdexcept>

#include "config/asset_table.hpp"

namespace halvi::config {

PerfectHash build_perfect_hash(const std::vector<std::string>& keys) {
  PerfectHash ph;
  size_t n = std::max<size_t>(keys.size(), 1);
  size_t buckets = std::max<size_t>(n / 4, 1);
  // 10 keys give 2 buckets and 13 slots; no keys still give 1 and 2.
  size_t slots = n + n / 4 + 1;
  ph.seeds.assign(buckets, 0);
  ph.slots.assign(slots, -1);
  std::vector<std::vector<size_t>> by_bucket(buckets);
  for (size_t i = 0; i < keys.size(); ++i) by_bucket[asset_hash(keys[i], 0) % buckets].push_back(i);
  std::vector<size_t> order(buckets);
  for (size_t b = 0; b < buckets; ++b) order[b] = b;
  // Largest buckets first, while most slots are still free.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return by_bucket[a].size() > by_bucket[b].size(); });
  for (size_t b : order) {
    if (by_bucket[b].empty()) continue;
    for (std::uint32_t seed = 1;; ++seed) {
      // The seed wraps to 0 once all others have failed, as happens with two equal keys.
      if (seed == 0) throw std::runtime_error("perfect hash: no seed found");
      std::vector<size_t> taken;
      bool ok = true;
      for (size_t k : by_bucket[b]) {
        size_t s = asset_hash(keys[k], seed) % slots;
        if (ph.slots[s] != -1 || std::find(taken.begin(), taken.end(), s) != taken.end()) {
          ok = false;
          break;
        }
        taken.push_back(s);
      }
      if (!ok) continue;
      for (size_t i = 0; i < taken.size(); ++i) ph.slots[taken[i]] = static_cast<std::int32_t>(by_bucket[b][i]);
      ph.seeds[b] = seed;
      break;
    }
  }
  return ph;
}

}  // namespace halvi::config
