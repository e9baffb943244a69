#pragma once
// The "halvi-asset" URL scheme: serves asset files to the webview, verified
// against their name once per file version, with year-long cache headers.
// Toolkit-free: the shell hands over the request URI and delivers the
// response it gets back (on the main thread) to the webview.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "persistence/fair_semaphore.hpp"

namespace halvi {
class App;
class Runtime;
}  // namespace halvi

namespace halvi::persistence {

inline constexpr std::string_view ASSET_SCHEME = "halvi-asset";

struct AssetResponse {
  int status = 500;
  // The Content-Type of a 200 (also among the headers); empty otherwise.
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The path of a request URI as given ("/" when empty; no percent-decoding).
std::string asset_request_path(std::string_view uri);

// Permits a request holds on the byte semaphore: its file's size in MiB,
// rounded up, clamped to 1..64.
std::size_t asset_request_weight(std::uint64_t size);

class AssetScheme {
 public:
  static constexpr std::size_t LIMIT_PERMITS = 4;
  static constexpr std::size_t BYTE_PERMITS = 64;

  // Answers one request from its URI; `respond` runs once, on the main thread.
  void handle(Runtime& rt, Result<std::filesystem::path> data_dir, std::string_view uri,
              std::function<void(AssetResponse)> respond);

  // Runs `build` on the blocking pool while holding a request slot and
  // `weight` byte permits, then hands its response to the main thread.
  void serve(Runtime& rt, std::size_t weight, std::function<AssetResponse()> build,
             std::function<void(AssetResponse)> respond);

  // The complete response for a request path. Blocking: reads and hashes.
  AssetResponse response(const Result<std::filesystem::path>& data_dir, std::string_view path);

  FairSemaphore& limit() { return limit_; }
  FairSemaphore& bytes() { return bytes_; }

 private:
  struct Version {
    std::uint64_t length;
    std::int64_t mtime_ns;
    bool operator==(const Version&) const = default;
  };

  FairSemaphore limit_{LIMIT_PERMITS};
  FairSemaphore bytes_{BYTE_PERMITS};
  std::mutex verified_mutex_;
  std::map<std::string, Version> verified_;
};

// The process-wide handler state: created on first use, never destroyed.
AssetScheme& asset_scheme();

// The shell's entry point for a "halvi-asset://localhost/<name>" request.
void handle_asset_request(App& app, std::string uri, std::function<void(AssetResponse)> respond);

}  // namespace halvi::persistence
