// store_asset of a fresh image against its floor (base64 decode + SHA-256 +
// temp write + fsync + rename + directory fsync of the same bytes), and the asset scheme
// serving 200 verified small images from disk against the same scheme
// serving the same bytes from memory. Run on a real disk (HALVI_BENCH_DIR,
// default the working directory); tmpfs makes fsync free. The same two
// from a page, through the bridge and the webview, are in ipc_bench.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "bench/bench_dir.hpp"
#include "bench/paired.hpp"
#include "bench/physical_floor.hpp"
#include "persistence/asset_scheme.hpp"
#include "persistence/assets.hpp"
#include "platform/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halvi;
using namespace halvi::persistence;

fs::path bench_dir() { return halvi::bench::fresh_bench_dir("halvi-asset-bench"); }

std::string image_bytes(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return s;
}

constexpr int STORE_CALLS = 5;

// Per call, in milliseconds: store_asset of a fresh image (a stored one
// would be reused) against its floor on the same base64.
halvi::bench::Pair store_pair(std::size_t size, int rounds) {
  fs::path dir = bench_dir();
  std::string base64 = base64_encode(image_bytes(size, 1));
  auto path = [&] {
    double total = 0;
    for (int i = 0; i < STORE_CALLS; ++i) {
      Result<fs::path> stored = fail("not run");
      total += halvi::bench::time_us([&] { stored = write_asset(dir, "image/png", base64); });
      if (!stored) {
        std::fprintf(stderr, "write_asset failed: %s\n", stored.error().c_str());
        std::exit(1);
      }
      fs::remove(*stored);
    }
    return total / STORE_CALLS / 1000;
  };
  // The unavoidable work: decode, hash for the name, one crash-safe write.
  auto floor = [&] {
    double total = 0;
    for (int i = 0; i < STORE_CALLS; ++i) {
      fs::path target;
      total += halvi::bench::time_us([&] {
        auto bytes = base64_decode(base64);
        std::string digits = sha256_hex(*bytes);
        fs::path temp = dir / ("." + digits + ".tmp");
        target = dir / (digits + ".png");
        halvi::bench::write_floor(temp, target, *bytes);
      });
      fs::remove(target);
    }
    return total / STORE_CALLS / 1000;
  };
  auto pair =
      halvi::bench::alternate("store_asset " + std::to_string(size >> 20) + " MiB (ms/call)", rounds, path, floor);
  fs::remove_all(dir);
  return pair;
}

// A main thread stand-in that runs posted responses on the benchmark thread.
struct MainQueue {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::function<void()>> q;
  void post(std::function<void()> fn) {
    std::lock_guard lock(m);
    q.push_back(std::move(fn));
    cv.notify_one();
  }
  void run_until(const std::size_t& answered, std::size_t want) {
    std::unique_lock lock(m);
    while (answered < want) {
      cv.wait(lock, [&] { return !q.empty(); });
      auto work = std::move(q);
      q.clear();
      lock.unlock();
      for (auto& fn : work) fn();
      lock.lock();
    }
  }
};

constexpr int IMAGES = 200;

struct SchemeFixture {
  fs::path dir = bench_dir();
  Runtime rt{4, 8};
  MainQueue main;
  AssetScheme scheme;
  std::vector<std::string> names, bodies;
  SchemeFixture() {
    rt.set_main_poster([this](std::function<void()> fn) { main.post(std::move(fn)); });
    for (int i = 0; i < IMAGES; ++i) {
      bodies.push_back(image_bytes(8 * 1024, static_cast<unsigned>(i + 7)));
      auto path = write_asset(dir, "image/png", base64_encode(bodies.back()));
      names.push_back(path->filename().string());
      scheme.response(dir, "/" + names.back());  // verified once: cached from here on
    }
  }
  ~SchemeFixture() {
    rt.shutdown();
    fs::remove_all(dir);
  }
};

// Per round of 200 images, in milliseconds: served from disk by the scheme
// against the same scheme serving the same bytes from memory.
halvi::bench::Pair scheme_pair(int rounds) {
  SchemeFixture f;
  auto from_disk = [&] {
    return halvi::bench::time_us([&] {
             std::size_t answered = 0;
             for (auto& name : f.names)
               f.scheme.handle(f.rt, f.dir, "halvi-asset://localhost/" + name, [&](AssetResponse r) {
                 if (r.status != 200) std::fprintf(stderr, "image %s: %d\n", name.c_str(), r.status);
                 ++answered;
               });
             f.main.run_until(answered, IMAGES);
           }) /
           1000;
  };
  auto from_memory = [&] {
    return halvi::bench::time_us([&] {
             std::size_t answered = 0;
             for (auto& body : f.bodies)
               f.scheme.serve(
                   f.rt, 1,
                   [&body] {
                     return AssetResponse{200,
                                          "image/png",
                                          {{"Content-Type", "image/png"},
                                           {"Cache-Control", "public, max-age=31536000, immutable"},
                                           {"Access-Control-Allow-Origin", "*"}},
                                          body};
                   },
                   [&](AssetResponse) { ++answered; });
             f.main.run_until(answered, IMAGES);
           }) /
           1000;
  };
  from_disk();
  from_memory();
  return halvi::bench::alternate("asset scheme, 200 x 8 KiB (ms)", rounds, from_disk, from_memory);
}

}  // namespace

// Usage: halvi_asset_bench [rounds]
int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  halvi::bench::print_header("ms");
  bool ok = true;
  ok &= halvi::bench::report(store_pair(4 << 20, rounds));
  ok &= halvi::bench::report(store_pair(32 << 20, rounds));
  ok &= halvi::bench::report(scheme_pair(rounds));
  return ok ? 0 : 2;
}
