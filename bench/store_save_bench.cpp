// One store save through the crash-safe protocol (stage -> key-value store
// save -> commit) against the physical floor of writing the same bytes once:
// temp file, fsync, rename, fsync of the directory. Run on a real disk
// (HALVI_BENCH_DIR, default the working directory).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/bench_dir.hpp"
#include "bench/physical_floor.hpp"
#include "persistence/common.hpp"
#include "persistence/kv_store.hpp"
#include "persistence/store_protocol.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halvi;
using namespace halvi::persistence;

fs::path bench_dir() { return halvi::bench::fresh_bench_dir("halvi-store-bench"); }

Json store_of(std::size_t bytes) {
  Json j = Json::object();
  // Values as the page keeps them: JSON texts under keys, 4 KiB each.
  std::size_t chunk = std::min<std::size_t>(bytes, 4096);
  for (std::size_t i = 0; i * chunk < bytes; ++i) j["key-" + std::to_string(i)] = std::string(chunk - 16, 'v');
  return j;
}

void BM_StoreSave(benchmark::State& state) {
  fs::path dir = bench_dir();
  KvStore store(dir / "bench.dat", store_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    if (!stage_store_file(dir, "bench.dat") || !store.save() || !commit_store_file(dir, "bench.dat"))
      state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(dir / "bench.dat")));
  fs::remove_all(dir);
}

void BM_PhysicalFloor(benchmark::State& state) {
  fs::path dir = bench_dir();
  std::string bytes = store_of(static_cast<std::size_t>(state.range(0))).dump();
  fs::path temp = dir / ".bench.tmp", target = dir / "bench.dat";
  for (auto _ : state) {
    halvi::bench::write_floor(temp, target, bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  fs::remove_all(dir);
}

BENCHMARK(BM_StoreSave)->Arg(4 << 10)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhysicalFloor)->Arg(4 << 10)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
