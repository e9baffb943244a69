#pragma once
// The physical floor of a crash-safe write, done by hand so the benchmarks
// compare the product's code against the bare system calls: temp file,
// write, fsync, rename, fsync of the directory.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "base/file_write.hpp"

namespace halvi::bench {

inline void write_floor(const std::filesystem::path& temp, const std::filesystem::path& target,
                        std::string_view bytes) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
  halvi::sync_dir(target.parent_path());
}

}  // namespace halvi::bench
