// The interposed libc calls of testing/crash.hpp. Disarmed (KILL_AT == 0)
// they only forward to libc.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

#include "base/process.hpp"
#include "persistence/testing/crash.hpp"

namespace {

// The number of the call to die at, counted from 1. run_killed_at sets it only in the forked
// child, so the parent's copy stays 0.
std::atomic<long> KILL_AT{0};
std::atomic<long> CALLS{0};

// RTLD_NEXT looks past this object's own definition; a plain call by name would land in the
// wrapper again and recurse.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// fetch_add gives the old count, hence the + 1: with k = 3 the calls yield 1, 2 and 3, and the
// third is fatal. Disarmed, nothing is counted.
bool fatal() {
  long k = KILL_AT.load(std::memory_order_relaxed);
  return k != 0 && CALLS.fetch_add(1, std::memory_order_relaxed) + 1 == k;
}

// SIGKILL cannot be caught, so no destructor or handler tidies up first. The loop keeps control
// from returning to the caller.
[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

int forward_open(int (*fn)(const char*, int, ...), const char* path, int flags, va_list ap) {
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
  // Read-only opens take no number. Dying before fn leaves the file neither created nor truncated.
  if (writes(flags) && fatal()) die();
  return fn(path, flags, mode);
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static auto fn = next<int (*)(const char*, const char*)>("rename");
  if (fatal()) die();
  return fn(from, to);
}

int unlink(const char* path) {
  static auto fn = next<int (*)(const char*)>("unlink");
  if (fatal()) die();
  return fn(path);
}

int mkdir(const char* path, mode_t mode) {
  static auto fn = next<int (*)(const char*, mode_t)>("mkdir");
  if (fatal()) die();
  return fn(path, mode);
}

int fsync(int fd) {
  static auto fn = next<int (*)(int)>("fsync");
  // Bytes already written outlive the killed process in the kernel's cache, so this models a dead
  // process, not a power cut.
  if (fatal()) die();
  return fn(fd);
}

int open(const char* path, int flags, ...) {
  static auto fn = next<int (*)(const char*, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  int fd = forward_open(fn, path, flags, ap);
  va_end(ap);
  return fd;
}

int open64(const char* path, int flags, ...) {
  static auto fn = next<int (*)(const char*, int, ...)>("open64");
  va_list ap;
  va_start(ap, flags);
  int fd = forward_open(fn, path, flags, ap);
  va_end(ap);
  return fd;
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto fn = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fatal()) {
    // A fatal write of 4 bytes leaves 2; one of a single byte leaves none.
    if (n > 1) fn(fd, buf, n / 2);
    die();
  }
  return fn(fd, buf, n);
}

ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t n, unsigned flags) {
  static auto fn = next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range");
  if (fatal()) {
    // Half of what is left, as a copy cut short.
    struct stat st {};
    // Halves the source's size rather than n, which may be larger than the file.
    if (::fstat(in, &st) == 0 && st.st_size > 1)
      fn(in, in_off, out, out_off, static_cast<size_t>(st.st_size) / 2, flags);
    die();
  }
  return fn(in, in_off, out, out_off, n, flags);
}

}  // extern "C"

namespace halvi::persistence::testing {

bool run_killed_at(long k, const std::function<bool()>& scenario) {
  pid_t pid = ::fork();
  if (pid == 0) {
    CALLS = 0;
    KILL_AT = k;
    bool ok = scenario();
    // _exit skips the exit handlers and stdio buffers inherited from the test process; 3 marks a
    // scenario that returned false.
    KILL_AT = 0;
    ::_exit(ok ? 0 : 3);
  }
  ExitStatus end = from_wait_status(wait_for_exit(pid).value_or(0));
  // True means call k was reached; false means the scenario ended before it, which is where
  // callers counting k upwards stop.
  if (end.signal == SIGKILL) return true;
  EXPECT_TRUE(end.succeeded()) << "scenario failed in the child at k=" << k;
  return false;
}

}  // namespace halvi::persistence::testing

namespace {

TEST(CrashShim, KillsAtTheChosenCallAndForwardsOtherwise) {
  using halvi::persistence::testing::run_killed_at;
  char tmpl[] = "/tmp/halvi-shim-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string a = std::string(tmpl) + "/a", b = std::string(tmpl) + "/b";
  auto scenario = [&] {
    int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);  // call 1
    bool ok = fd >= 0 && ::write(fd, "abcd", 4) == 4;                // call 2
    ::close(fd);
    return ok && ::rename(a.c_str(), b.c_str()) == 0;  // call 3
  };
  EXPECT_TRUE(run_killed_at(2, scenario));
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2);  // the torn write
  // The rerun truncates and rewrites the torn file, then dies before the rename acts, so b does
  // not exist.
  EXPECT_TRUE(run_killed_at(3, scenario));
  EXPECT_NE(::stat(b.c_str(), &st), 0);
  EXPECT_FALSE(run_killed_at(4, scenario));
  EXPECT_EQ(::stat(b.c_str(), &st), 0);
  ::unlink(b.c_str());
  ::rmdir(tmpl);
}

}  // namespace
