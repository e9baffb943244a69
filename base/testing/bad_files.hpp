#pragma once
// The bad files every whole-file read is tried with: each must get its
// caller's answer, never an abort and never a hang.
//
// Include this header in exactly one test source of a binary: it interposes
// read(2) so that a file can be emptied by "another program" between two
// reads of it.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvi::testing {

namespace shrink_detail {
inline std::mutex MUTEX;
inline std::atomic<bool> ARMED{false};
inline dev_t DEV = 0;
inline ino_t INO = 0;
inline std::string PATH;
}  // namespace shrink_detail

// The next read of `file` answers one byte, and the file is then truncated.
inline void shrink_after_first_read(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;
  std::lock_guard lock(shrink_detail::MUTEX);
  shrink_detail::DEV = st.st_dev;
  shrink_detail::INO = st.st_ino;
  shrink_detail::PATH = file.string();
  shrink_detail::ARMED = true;
}
inline void disarm_shrink() { shrink_detail::ARMED = false; }

// As root, permission bits stop no read. This drops the two capabilities that
// override them from the calling thread's effective set while it lives, so a
// mode-000 file is unreadable to the code under test on this thread.
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    if (::geteuid() != 0) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = ::syscall(SYS_capset, &header, lowered) == 0;
  }
  ~WithoutReadOverride() {
    if (!changed_) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    ::syscall(SYS_capset, &header, saved_);
  }
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

 private:
  __user_cap_data_struct saved_[2] = {};
  bool changed_ = false;
};

// Whether `file` really cannot be opened for reading on this thread now.
inline bool unreadable_here(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

enum class BadFileKind { Directory, Fifo, Unreadable, Shrinks, Huge };

struct BadFile {
  BadFileKind kind;
  const char* name;
};

inline const std::vector<BadFile>& bad_files() {
  static const std::vector<BadFile> rows = {{BadFileKind::Directory, "a directory in its place"},
                                            {BadFileKind::Fifo, "a FIFO without a writer"},
                                            {BadFileKind::Unreadable, "no read permission"},
                                            {BadFileKind::Shrinks, "emptied while it is read"},
                                            {BadFileKind::Huge, "a sparse file of 4 GiB"}};
  return rows;
}

// Puts the bad file at `file`; `content` is what a good file there would hold
// (the unreadable and shrinking files hold it).
inline void make_bad_file(const BadFile& row, const std::filesystem::path& file, std::string_view content) {
  std::filesystem::create_directories(file.parent_path());
  switch (row.kind) {
    case BadFileKind::Directory:
      std::filesystem::create_directory(file);
      break;
    case BadFileKind::Fifo:
      ::mkfifo(file.c_str(), 0644);
      break;
    case BadFileKind::Unreadable:
      std::ofstream(file, std::ios::binary) << content;
      ::chmod(file.c_str(), 0);
      break;
    case BadFileKind::Shrinks:
      std::ofstream(file, std::ios::binary) << content;
      shrink_after_first_read(file);
      break;
    case BadFileKind::Huge: {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        if (::ftruncate(fd, off_t{4} << 30) != 0) {
          [[maybe_unused]] int emptied = ::ftruncate(fd, 0);
        }
        ::close(fd);
      }
      break;
    }
  }
}

}  // namespace halvi::testing

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  using Fn = ssize_t (*)(int, void*, size_t);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "read"));
  namespace d = halvi::testing::shrink_detail;
  if (!d::ARMED.load()) return real(fd, buffer, count);
  struct stat st {};
  std::string target;
  {
    std::lock_guard lock(d::MUTEX);
    if (!d::ARMED || ::fstat(fd, &st) != 0 || st.st_dev != d::DEV || st.st_ino != d::INO)
      return real(fd, buffer, count);
    d::ARMED = false;
    target = d::PATH;
  }
  ssize_t n = real(fd, buffer, count > 1 ? 1 : count);
  [[maybe_unused]] int emptied = ::truncate(target.c_str(), 0);
  return n;
}
