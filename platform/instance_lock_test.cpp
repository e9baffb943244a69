/*
 * Exercises the lock on real files, descriptors and processes in temporary directories. The tests
 * go from the choice of path, through refusal and release within one process, to a holder that is
 * killed and a child that lives on, and finally to the choice of directory from the environment.
 * Most of them take the lock, try it again, and close the first descriptor to see it become free.
 */
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace halvi {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Keeps the permission bits without the file type; a failed stat gives 0, which matches none of
// the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string content_of(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Spellings of one directory must share a lock file, or two hosts could run on the same data.
// "data/other" is never created, so the dot-dot case also covers a path whose middle part does not
// exist.
TEST(InstanceLock, OnePathPerDataDirectory) {
  TempDir dir;
  fs::create_directories(dir / "data/app");
  fs::create_symlink(dir / "data", dir / "link");
  const fs::path run = dir / "run", data = dir / "data/app";
  auto in_run = instance_lock_path(run, data, "dev.halvi.desktop");
  EXPECT_EQ(in_run.parent_path(), run);
  EXPECT_TRUE(in_run.filename().string().starts_with("dev.halvi.desktop-")) << in_run;
  EXPECT_EQ(in_run.extension(), ".lock");
  struct Case {
    const char* name;
    fs::path data;
    bool same;
  } cases[] = {
      {"the same spelling", data, true},
      {"through a link", dir / "link/app", true},
      {"with a dot-dot step", dir / "data/other/../app", true},
      {"another data directory", dir / "data/other", false},
  };
  for (auto& c : cases) EXPECT_EQ(instance_lock_path(run, c.data, "dev.halvi.desktop") == in_run, c.same) << c.name;
  EXPECT_EQ(instance_lock_path(std::nullopt, data, "dev.halvi.desktop"), data / ".instance.lock");
}

TEST(InstanceLock, ASecondTakerIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const fs::path path = dir / "run/fresh/app.lock";
  // With a zero umask the modes checked below come from the code alone. The old mask is put back
  // at once, before an assertion can leave the test.
  mode_t old = ::umask(0);
  auto first = take_instance_lock(path);
  ::umask(old);
  ASSERT_TRUE(first) << first.error().cause;
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(content_of(path), std::to_string(::getpid()) + "\n");

  // flock belongs to the open file, not to the process, so a second open conflicts even here and
  // no other process is needed.
  auto second = take_instance_lock(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held);
  EXPECT_EQ(second.error().holder, ::getpid());
  // The refused open must not wipe the holder's id.
  EXPECT_EQ(content_of(path), std::to_string(::getpid()) + "\n");
  auto text = lock_refusal_text(second.error(), "/data/app");
  EXPECT_NE(text.find("already running on the data in /data/app (process " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(path.string()), std::string::npos) << text;

  // Closing the only descriptor frees the lock; the file remains and is locked again by the next
  // line.
  first->fd.reset();
  EXPECT_TRUE(take_instance_lock(path));
}

TEST(InstanceLock, ReleasedWhenTheHolderDiesButNotKeptByItsChildren) {
  TempDir dir;
  const fs::path path = dir / "app.lock";
  // The child reports through this pipe once it has tried the lock, so the parent's own attempt
  // cannot come too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = take_instance_lock(path);
    // The child sends its result as a letter, leaving the assertion to the parent, since a failure
    // inside the fork would not reach the test's report.
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  auto refused = take_instance_lock(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().held);
  EXPECT_EQ(refused.error().holder, holder);
  ::kill(holder, SIGKILL);
  int status = 0;
  // Waiting for the child's end ensures its descriptors are closed before the lock is tried again.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);

  // A child started while the lock is held (the sidecar) outlives its
  // holder's letting go without keeping the lock.
  auto mine = take_instance_lock(path);
  ASSERT_TRUE(mine) << mine.error().cause;
  auto child = spawn_process({.argv = {"sleep", "30"},
                              .env = current_environment(),
                              .stdout_mode = Output::Null,
                              .stderr_mode = Output::Null});
  ASSERT_TRUE(child) << child.error();
  // An inherited copy of the descriptor would keep the lock after this close, so the next attempt
  // succeeds only if the running child did not receive one.
  mine->fd.reset();
  EXPECT_TRUE(take_instance_lock(path)) << "the child kept the lock";
  ::kill(child->pid, SIGKILL);
  ::waitpid(child->pid, &status, 0);
}

TEST(InstanceLock, TheRuntimeDirectoryWhenUsableElseTheDataDirectory) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(dir / "run");
  std::ofstream(dir / "not-a-dir") << "x";
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the setenv calls below may invalidate the pointer from getenv.
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    bool in_runtime;
  } cases[] = {
      {"a runtime directory", (dir / "run").string(), true},
      {"no runtime directory", std::nullopt, false},
      {"a relative one", "run", false},
      {"a file", (dir / "not-a-dir").string(), false},
  };
  for (auto& c : cases) {
    if (c.runtime)
      ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    // The lock is let go at the end of each round, which the three fallback cases need because
    // they all lock the same file in the data directory.
    auto lock = lock_data_directory(data, "app");
    ASSERT_TRUE(lock) << c.name << ": " << lock.error().cause;
    EXPECT_EQ(lock->path.parent_path(), c.in_runtime ? dir / "run" : data) << c.name;
  }
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace halvi
