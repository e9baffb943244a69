// One store save through the crash-safe protocol (stage -> key-value store
// save -> commit) against the physical floor of writing the same bytes once:
// temp file, fsync, rename, fsync of the directory. Run on a real disk
// (HALVI_BENCH_DIR, default the working directory):
// build/bench/halvi_store_bench [rounds]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_dir.hpp"
#include "bench/paired.hpp"
#include "bench/physical_floor.hpp"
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

// Per save, in milliseconds: the protocol's save of the store against one
// crash-safe write of its bytes (temp file, write, fsync, rename, fsync of
// the directory), each round the mean of a few saves.
halvi::bench::Pair save_pair(std::size_t size, int rounds) {
  fs::path dir = bench_dir();
  Json data = store_of(size);
  KvStore store(dir / "bench.dat", data);
  std::string bytes = data.dump();
  fs::path temp = dir / ".bench.tmp", target = dir / "floor.dat";
  int saves = size >= (8u << 20) ? 2 : 10;
  auto path = [&] {
    return halvi::bench::time_us([&] {
             for (int i = 0; i < saves; ++i)
               if (!stage_store_file(dir, "bench.dat") || !store.save() || !commit_store_file(dir, "bench.dat")) {
                 std::fprintf(stderr, "save failed\n");
                 std::exit(1);
               }
           }) /
           saves / 1000;
  };
  auto floor = [&] {
    return halvi::bench::time_us([&] {
             for (int i = 0; i < saves; ++i) halvi::bench::write_floor(temp, target, bytes);
           }) /
           saves / 1000;
  };
  path();
  floor();
  char name[64];
  std::snprintf(name, sizeof name, "store save %zu KiB (ms/save)", size >> 10);
  auto pair = halvi::bench::alternate(name, rounds, path, floor);
  fs::remove_all(dir);
  return pair;
}

}  // namespace

// Usage: halvi_store_bench [rounds]
int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  halvi::bench::print_header("ms");
  bool ok = true;
  ok &= halvi::bench::report(save_pair(4 << 10, rounds));
  ok &= halvi::bench::report(save_pair(1 << 20, rounds), 2.0);
  ok &= halvi::bench::report(save_pair(32 << 20, rounds));
  return ok ? 0 : 2;
}
