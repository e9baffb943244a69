// store_asset of a fresh image against its floor (SHA-256 + temp write +
// fsync + rename + directory fsync of the same bytes), and the asset scheme
// serving 200 verified small images from disk against the same scheme
// serving the same bytes from memory. Run on a real disk (HALVI_BENCH_DIR,
// default the working directory); tmpfs makes fsync free. The same two
// from a page, through the bridge and the webview, are in ipc_bench.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/base64.hpp"
#include "bench/bench_dir.hpp"
#include "bench/physical_floor.hpp"
#include "persistence/asset_scheme.hpp"
#include "persistence/assets.hpp"
#include "persistence/common.hpp"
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

void BM_StoreAsset(benchmark::State& state) {
  fs::path dir = bench_dir();
  std::string base64 = base64_encode(image_bytes(static_cast<std::size_t>(state.range(0)), 1));
  for (auto _ : state) {
    auto path = write_asset(dir, "image/png", base64);
    if (!path) {
      state.SkipWithError(path.error().c_str());
      break;
    }
    // A stored image would be reused; each round must write anew.
    state.PauseTiming();
    fs::remove(*path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  fs::remove_all(dir);
}

void BM_StoreAssetFloor(benchmark::State& state) {
  fs::path dir = bench_dir();
  std::string bytes = image_bytes(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) {
    std::string digits = sha256_hex(bytes);
    fs::path temp = dir / ("." + digits + ".tmp"), target = dir / (digits + ".png");
    halvi::bench::write_floor(temp, target, bytes);
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  fs::remove_all(dir);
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

void BM_SchemeFromDisk(benchmark::State& state) {
  SchemeFixture f;
  for (auto _ : state) {
    std::size_t answered = 0;
    for (auto& name : f.names)
      f.scheme.handle(f.rt, f.dir, "halvi-asset://localhost/" + name, [&](AssetResponse r) {
        benchmark::DoNotOptimize(r.body.data());
        ++answered;
      });
    f.main.run_until(answered, IMAGES);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * IMAGES);
}

void BM_SchemeFromMemory(benchmark::State& state) {
  SchemeFixture f;
  for (auto _ : state) {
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
          [&](AssetResponse r) {
            benchmark::DoNotOptimize(r.body.data());
            ++answered;
          });
    f.main.run_until(answered, IMAGES);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * IMAGES);
}

BENCHMARK(BM_StoreAsset)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreAssetFloor)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SchemeFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SchemeFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
