#pragma once
// A fresh directory for a benchmark's files, on a real disk: HALVI_BENCH_DIR,
// else the working directory (tmpfs would make fsync free).
#include <cstdlib>
#include <filesystem>
#include <string>

namespace halvi::bench {

inline std::filesystem::path fresh_bench_dir(const std::string& name) {
  const char* base = std::getenv("HALVI_BENCH_DIR");
  std::filesystem::path dir = std::filesystem::path(base && *base ? base : ".") / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace halvi::bench
