// One store save through the crash-safe protocol (stage -> key-value store
// save -> commit) against the floor of serialising the same store with the
// store's own writer and writing its text once: temp file, writes, fsync,
// rename, fsync of the directory. Run on a real disk
// (HALVI_BENCH_DIR, default the working directory):
// build/bench/halvi_store_bench [rounds]
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_write.hpp"
#include "bench/bench_dir.hpp"
#include "bench/paired.hpp"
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

// The floor's write: the store's text made by the store's own writer, one
// key and one value at a time, each piece handed to the kernel as it is
// (gathered up to 1 MiB, the store's own buffer, and written in one call):
// temp file, writes, fsync, rename, fsync of the directory. The store never
// holds its whole text, so neither does the floor.
void serialise_floor(const fs::path& temp, const fs::path& target, const Json& data) {
  constexpr std::size_t BUFFER = 1 << 20;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::vector<std::string> pieces;
  std::size_t held = 0;
  auto flush = [&] {
    std::vector<iovec> iov;
    for (auto& p : pieces) iov.push_back({p.data(), p.size()});
    for (std::size_t at = 0; at < iov.size();) {
      int n = static_cast<int>(std::min<std::size_t>(iov.size() - at, IOV_MAX));
      ssize_t wrote = ::writev(fd, iov.data() + at, n);
      if (wrote <= 0) break;
      // Past the pieces written whole; a short write leaves the rest of one.
      while (at < iov.size() && wrote >= static_cast<ssize_t>(iov[at].iov_len)) wrote -= iov[at++].iov_len;
      if (at < iov.size()) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + wrote;
        iov[at].iov_len -= static_cast<std::size_t>(wrote);
      }
    }
    pieces.clear();
    held = 0;
  };
  auto put = [&](std::string piece) {
    held += piece.size();
    pieces.push_back(std::move(piece));
    if (held >= BUFFER || pieces.size() >= IOV_MAX) flush();
  };
  bool first = true;
  for (auto& [key, value] : data.items()) {
    put((first ? "{" : ",") + serialize_store(Json(key)) + ":");
    first = false;
    put(serialize_store(value));
  }
  put(first ? "{}" : "}");
  flush();
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
  halvi::sync_dir(target.parent_path());
}

// Per save, in milliseconds: the protocol's save of the store against its
// serialising by the store's own writer and one crash-safe write of the text
// (serialise_floor), each round the mean of a few saves.
halvi::bench::Pair save_pair(std::size_t size, int rounds) {
  fs::path dir = bench_dir();
  Json data = store_of(size);
  KvStore store(dir / "bench.dat", data);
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
             for (int i = 0; i < saves; ++i) serialise_floor(temp, target, data);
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
