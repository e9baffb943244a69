/*
 * Creates directories, flushes files and replaces a file's content through a temporary one.
 * replace_file_atomic runs the steps in a fixed order and reports the one that failed;
 * write_file_atomic turns that step into a phrase and appends the cause.
 */
#include "base/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"

namespace halvi {

namespace fs = std::filesystem;

// Tries the full path first and climbs only on ENOENT. For a/b/c where only a exists, the first
// mkdir fails, the recursion makes a/b, and the second mkdir makes c.
Result<void> create_dir_all(const fs::path& path, mode_t mode) {
  if (path.empty()) return fail(os_error_text(ENOENT));
  auto is_dir = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (::mkdir(path.c_str(), mode) == 0) return {};
  // Saved because the stat in is_dir can overwrite errno.
  int err = errno;
  if (err == EEXIST) return is_dir() ? Result<void>{} : fail(os_error_text(err));
  if (err != ENOENT) return fail(os_error_text(err));
  auto parent = path.parent_path();
  if (parent.empty() || parent == path) return fail(os_error_text(err));
  TRY(create_dir_all(parent, mode));
  if (::mkdir(path.c_str(), mode) == 0) return {};
  // A trailing slash can lead here too: the parent of "a/b/" is "a/b", which the recursion has
  // just made, so this mkdir meets EEXIST.
  err = errno;
  // Someone else may have created it meanwhile.
  if (err == EEXIST && is_dir()) return {};
  return fail(os_error_text(err));
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

Result<void> sync_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text());
  if (::fsync(fd.get()) != 0) return fail(errno_text());
  return {};
}

std::expected<void, ReplaceFailure> replace_file_atomic(const fs::path& target, std::string_view bytes,
                                                        std::optional<fs::perms> mode) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto id = random_uuid();
  if (!id) return std::unexpected(ReplaceFailure{ReplaceStep::Create, id.error()});
  // In the target's own directory, since rename cannot cross file systems.
  fs::path temp = dir / ("." + target.filename().string() + "." + *id + ".tmp");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE_MODE));
  if (!fd) return std::unexpected(ReplaceFailure{ReplaceStep::Create, errno_text()});
  // The cause is built as an argument, before unlink runs and can change errno.
  auto undo = [&](ReplaceStep step, std::string cause) {
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceFailure{step, std::move(cause)});
  };
  mode_t bits = mode ? static_cast<mode_t>(*mode) & 07777 : PRIVATE_FILE_MODE;
  // fchmod ignores the umask, which open applies to its mode.
  if (::fchmod(fd.get(), bits) != 0) return undo(ReplaceStep::SetMode, errno_text());
  if (auto w = write_all(fd.get(), bytes); !w) return undo(ReplaceStep::Write, w.error());
  // Must precede the rename, or a crash could leave the target's name on data that never reached
  // the disk.
  if (::fsync(fd.get()) != 0) return undo(ReplaceStep::Sync, errno_text());
  // release() gives up ownership, so the descriptor is not closed a second time on return.
  if (::close(fd.release()) != 0) return undo(ReplaceStep::Close, errno_text());
  if (::rename(temp.c_str(), target.c_str()) != 0) return undo(ReplaceStep::Rename, errno_text());
  sync_dir(dir);
  return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, std::optional<fs::perms> mode) {
  auto replaced = replace_file_atomic(target, bytes, mode);
  if (replaced) return {};
  const char* what = "";
  switch (replaced.error().step) {
    case ReplaceStep::Create:
      what = "Failed to create temporary file: ";
      break;
    case ReplaceStep::SetMode:
      what = "Failed to set file mode: ";
      break;
    case ReplaceStep::Write:
    // close can report a write error that was delayed, so it shares the wording of a failed write.
    case ReplaceStep::Close:
      what = "Failed to write temporary file: ";
      break;
    case ReplaceStep::Sync:
      what = "Failed to sync temporary file: ";
      break;
    case ReplaceStep::Rename:
      what = "Failed to move temporary file into place: ";
      break;
  }
  return fail(what + replaced.error().cause);
}

}  // namespace halvi
