#pragma once
// The sweep of asset files that no store mentions any more. The page asks
// for it after every commit; at most one sweep starts per day and process.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvi {
class App;
class Runtime;
}  // namespace halvi

namespace halvi::persistence {

inline constexpr std::uint64_t ASSET_SWEEP_INTERVAL = 86'400;
inline constexpr std::uint64_t ASSET_MIN_AGE = 604'800;

// Adds every asset name found anywhere in `bytes` (64 hex digits of either
// case, "." and an image extension; no delimiters needed).
void collect_asset_references(std::string_view bytes, std::set<std::string, std::less<>>& out);

// Deletes the assets that no store file or side file of `data_dir` mentions
// and that are at least `min_age` seconds old at `now`; answers the count.
// `before_remove` runs before each deletion (crash tests).
Result<std::uint64_t> sweep_assets(const std::filesystem::path& data_dir, std::uint64_t now, std::uint64_t min_age,
                                   const std::function<void(const std::filesystem::path&)>& before_remove = {});

class AssetSweeper {
 public:
  // Starts a background sweep when none started in the last interval; true
  // when this call started it. `done` runs after the sweep (tests).
  bool start(Runtime& rt, const Result<std::filesystem::path>& data_dir, std::uint64_t now,
             std::function<void()> done = {});
  std::uint64_t last() const { return last_.load(); }

 private:
  // Start time of the last sweep in seconds since the epoch; 0 = none yet.
  std::atomic<std::uint64_t> last_{0};
};

// The process-wide sweeper (its claim is GC_LAST).
AssetSweeper& asset_sweeper();

// The gc_assets command: answers true when it started a sweep.
bool gc_assets(App& app);

}  // namespace halvi::persistence
