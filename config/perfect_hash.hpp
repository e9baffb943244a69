#pragma once
// Hash-and-displace: keys go to buckets by one hash, each bucket gets the
// first seed that sends all its keys to free slots. Used at build time.
#include <cstdint>
#include <string>
#include <vector>

namespace halvi::config {

struct PerfectHash {
  std::vector<std::uint32_t> seeds;  // one per bucket
  std::vector<std::int32_t> slots;   // slot -> key index, or -1
};

PerfectHash build_perfect_hash(const std::vector<std::string>& keys);

}  // namespace halvi::config
