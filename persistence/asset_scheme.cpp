/*
 * Answers requests for stored assets. A request's URI is cut down to its path and weighed by the
 * size of the file, and the request then waits for a slot and for as many byte permits as it
 * weighs, which limits how much is read at the same time. The file is read and checked through the
 * runtime's blocking call, and the answer goes out through post_main. Content is compared with the
 * hash in its name once per size and modification time; a map under a mutex remembers what has
 * passed.
 */
#include "persistence/asset_scheme.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/file_read.hpp"
#include "base/sha256.hpp"
#include "persistence/assets.hpp"
#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MIB = 1'048'576;

AssetResponse empty(int status) { return AssetResponse{status, {}, {}, {}}; }

// Expects a name that asset_name accepted, since every ending but the first three is answered as
// WebP. The min keeps substr in range for names shorter than four characters.
std::string_view mime_of(std::string_view name) {
  std::string_view tail = name.substr(name.size() - std::min<std::size_t>(4, name.size()));
  if (tail == ".png") return "image/png";
  if (tail == ".jpg") return "image/jpeg";
  if (tail == ".gif") return "image/gif";
  return "image/webp";
}

// A request without a valid name, a directory or a file weighs 1: it has no body to read but takes
// the same way through the limits to its error answer.
std::size_t weigh(const Result<fs::path>& data_dir, std::string_view path) {
  auto name = asset_name(path);
  if (!name || !data_dir) return 1;
  struct stat st {};
  if (::stat((*data_dir / ASSET_DIR / *name).c_str(), &st) != 0) return 1;
  return asset_request_weight(static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

std::string asset_request_path(std::string_view uri) {
  std::size_t i = 0;
  auto colon = uri.find(':');
  auto slash = uri.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) i = colon + 1;
  if (uri.substr(i).starts_with("//")) {
    i = uri.find_first_of("/?#", i + 2);
    if (i == std::string_view::npos) i = uri.size();
  }
  auto end = uri.find_first_of("?#", i);
  std::string_view path = uri.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  return path.empty() ? std::string("/") : std::string(path);
}

// Rounds up to whole MiB: 1 byte weighs 1 and 1'048'577 bytes weigh 2, while an empty file is
// raised to 1. Adding the remainder test to the quotient cannot overflow, as rounding the size up
// first could.
std::size_t asset_request_weight(std::uint64_t size) {
  std::uint64_t mib = size / MIB + (size % MIB != 0);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(mib, 1, AssetScheme::BYTE_PERMITS));
}

AssetResponse AssetScheme::response(const Result<fs::path>& data_dir, std::string_view path) {
  auto name = asset_name(path);
  if (!name) return empty(400);
  if (!data_dir) return empty(500);
  fs::path file = *data_dir / ASSET_DIR / *name;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return empty(404);
  // Taken before the file is read. If the file changes in between, an entry made below carries the
  // older version, so the next request finds a difference and hashes again.
  Version version{static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  bool verified = false;
  {
    // Held for the lookup only, so reading and hashing do not block other requests. Two first
    // requests for one file may both hash it.
    std::lock_guard lock(verified_mutex_);
    auto it = verified_.find(file.native());
    verified = it != verified_.end() && it->second == version;
  }
  auto bytes = read_file(file);
  if (!bytes) return empty(404);
  std::string body = std::move(*bytes);
  if (!verified) {
    // A mismatch is not remembered, so each later request checks the file again.
    if (sha256_hex(body) != std::string_view(*name).substr(0, 64)) return empty(500);
    std::lock_guard lock(verified_mutex_);
    verified_[file.native()] = version;
  }
  // The long, immutable caching below rests on the name being the content's hash: other bytes
  // would have another URL.
  std::string mime(mime_of(*name));
  return AssetResponse{200,
                       mime,
                       {{"Content-Type", mime},
                        {"Cache-Control", "public, max-age=31536000, immutable"},
                        {"Access-Control-Allow-Origin", "*"}},
                       std::move(body)};
}

void AssetScheme::handle(Runtime& rt, Result<fs::path> data_dir, std::string_view uri,
                         std::function<void(AssetResponse)> respond) {
  std::string path = asset_request_path(uri);
  // Must come before data_dir is moved into the closure. The path is a string of its own, so uri
  // need not outlive this call.
  std::size_t weight = weigh(data_dir, path);
  serve(
      rt, weight, [this, dir = std::move(data_dir), path = std::move(path)] { return response(dir, path); },
      std::move(respond));
}

void AssetScheme::serve(Runtime& rt, std::size_t weight, std::function<AssetResponse()> build,
                        std::function<void(AssetResponse)> respond) {
  // The lambda captures nothing on purpose: a coroutine's parameters move into its frame, while
  // captures would stay in the lambda object, which is gone once serve returns.
  auto task = [](AssetScheme& self, Runtime& rt, std::size_t weight, std::function<AssetResponse()> build,
                 std::function<void(AssetResponse)> respond) -> asio::awaitable<void> {
    // Moves respond away, so it can run only once per request; each way out below calls it once.
    auto deliver = [&](AssetResponse r) {
      rt.post_main([respond = std::move(respond), r = std::move(r)]() mutable { respond(std::move(r)); });
    };
    // Always the request slot first, then the bytes: one fixed order keeps
    // two requests from each holding what the other waits for.
    auto slot = co_await self.limit_.acquire(1);
    if (!slot) {
      deliver(empty(503));
      co_return;
    }
    auto bytes = co_await self.bytes_.acquire(weight);
    if (!bytes) {
      deliver(empty(503));
      co_return;
    }
    AssetResponse r = empty(500);
    auto work = [&build] { return build(); };
    // An exception leaving the coroutine here would skip deliver and leave the request without an
    // answer.
    try {
      r = co_await rt.blocking(work);
    } catch (const std::exception&) {
      r = empty(500);
    }
    deliver(std::move(r));
    // The byte permits go back before the request slot (declaration order).
  };
  rt.spawn(task(*this, rt, weight, std::move(build), std::move(respond)), "asset request");
}

AssetScheme& asset_scheme() {
  // Never destroyed: requests still waiting at exit must not outlive it.
  static AssetScheme* scheme = new AssetScheme();
  return *scheme;
}

void handle_asset_request(App& app, std::string uri, std::function<void(AssetResponse)> respond) {
  asset_scheme().handle(app.runtime(), app_data_dir(app), uri, std::move(respond));
}

}  // namespace halvi::persistence
