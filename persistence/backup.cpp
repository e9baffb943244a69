/*
 * Keeps one backup per store file, with a checksum file beside it that says whether the backup can
 * be relied on. backup_store_file() leaves an intact backup alone, adopts one that merely lacks
 * its checksum, and otherwise copies the store to a staged file and renames it into place.
 * rewrite_store_backup() changes a single key inside an existing backup. Both run under one
 * process-wide lock and write the checksum after the backup itself, so a crash in between leaves a
 * state that the next run can recognise.
 */
#include "persistence/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/fd.hpp"
#include "base/file_read.hpp"
#include "base/file_write.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "persistence/free_space.hpp"
#include "persistence/kv_store.hpp"
#include "persistence/store_paths.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

namespace {

// Far more than the 64 digits need, while a huge file under the checksum's name is still not read
// whole.
constexpr std::size_t CHECKSUM_READ_BYTES = 4096;

// A lock that remembers a holder that left by an exception, so later
// backups refuse instead of trusting a half-finished one.
struct BackupLock {
  std::mutex mutex;
  bool poisoned = false;
};
BackupLock STORE_BACKUP_LOCK;

// Holds the lock for a whole backup or rewrite. poisoned() is read while holding it, and nothing
// clears the flag again, so one escaped exception stops backups for the rest of the process.
class BackupGuard {
 public:
  // Remembers how many exceptions are in flight already, so that a guard made during unwinding
  // does not take an older exception for its own.
  BackupGuard() : lock_(STORE_BACKUP_LOCK.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~BackupGuard() {
    // Runs before the member lock_ is destroyed, so the flag is still written under the mutex.
    if (std::uncaught_exceptions() > exceptions_) STORE_BACKUP_LOCK.poisoned = true;
  }
  bool poisoned() const { return STORE_BACKUP_LOCK.poisoned; }

 private:
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

struct BackupPaths {
  fs::path dir, backup, checksum;
};

// Takes digits of either case, though intact() then compares with a lowercase digest, so an
// uppercase checksum counts as a mismatch.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// True only if the checksum can be read, has the right form and matches the backup's current
// bytes. A missing or unreadable file on either side means not intact, not an error.
bool intact(const BackupPaths& b) {
  // A checksum with more than a little white space around it is no checksum.
  auto raw = read_text_prefix(b.checksum, CHECKSUM_READ_BYTES);
  if (!raw) return false;
  std::string_view sum = trim(*raw);
  if (!is_hex64(sum)) return false;
  auto d = sha256_file(b.backup);
  return d && *d == sum;
}

// Recognises a backup whose checksum was never written, as after a crash between the two steps. It
// must be a non-empty regular file no shorter than the store: with a store of 500 bytes, a backup
// of 800 is adopted and one of 300 is replaced. A checksum that exists but does not match rules
// adoption out.
bool adoptable(const BackupPaths& b, std::uint64_t store_length) {
  struct stat st {};
  if (::stat(b.checksum.c_str(), &st) == 0) return false;
  if (::stat(b.backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto len = static_cast<std::uint64_t>(st.st_size);
  return len > 0 && len >= store_length;
}

Result<void> write_checksum(const BackupPaths& b) {
  // Hashes the file as it now lies under its final name, so this has to follow the rename of the
  // backup.
  auto sum = TRY(sha256_file(b.backup));
  // The rename replaces the old checksum atomically; there is no window
  // without one.
  auto written = replace_file_atomic(b.checksum, sum);
  if (written) return {};
  const auto& [step, cause] = written.error();
  if (step == ReplaceStep::Sync) return fail("Failed to sync store backup checksum: " + cause);
  if (step == ReplaceStep::Rename) return fail("Failed to commit store backup checksum: " + cause);
  return fail("Failed to stage store backup checksum: " + cause);
}

// Copies what is left of `in` to the end of `out`, in the kernel where it
// can; the errno of a failure, else 0.
int copy_contents(int in, int out, std::uint64_t& copied) {
  bool plain = false;
  std::vector<char> buffer;
  while (true) {
    ssize_t n;
    if (!plain) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      // Some file systems and kernels cannot copy this way. The switch to read and write is made
      // only while nothing has been copied; a later failure is returned as an error.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && copied == 0) {
        plain = true;
        buffer.resize(1 << 20);
        continue;
      }
    } else {
      n = ::read(in, buffer.data(), buffer.size());
      // A write may take fewer bytes than offered, so it repeats until the whole block is out. The
      // continue after EINTR belongs to this inner loop and retries the same remainder.
      for (ssize_t off = 0; n > 0 && off < n;) {
        ssize_t w = ::write(out, buffer.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        off += w;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    copied += static_cast<std::uint64_t>(n);
  }
}

// Copies the bytes into a new private file; answers the number copied.
Result<std::uint64_t> copy_bytes(const fs::path& from, const fs::path& to) {
  auto in = open_regular_file(from);
  if (!in) return fail(in.error().text);
  // O_EXCL makes an existing file an error, so nothing already there is overwritten or followed.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE_MODE));
  if (!out) return fail(os_error(errno));
  std::uint64_t copied = 0;
  // The mode given to open() is narrowed by the umask, so it is set again explicitly before any
  // content is written.
  int err = ::fchmod(out.get(), PRIVATE_FILE_MODE) != 0 ? errno : copy_contents(in->get(), out.get(), copied);
  // A failed close can be a failed write: it counts when nothing failed before.
  if (int closed = out.close(); err == 0) err = closed;
  if (err != 0) return fail(os_error(err));
  return copied;
}

// The length is the store's size as measured before the copy. The current backup stays in place
// until the staged copy is complete, synced and of that length.
Result<void> new_backup(const BackupPaths& b, const fs::path& store, std::string_view name, std::uint64_t length) {
  TRY(check_free_space(b.dir, length));
  auto id = random_uuid();
  if (!id) return fail("Failed to stage store backup: " + id.error());
  fs::path staged = b.dir / ("." + std::string(name) + "." + *id + ".tmp");
  auto undo = [&](std::string message) {
    ::unlink(staged.c_str());
    return fail(std::move(message));
  };
  auto copied = copy_bytes(store, staged);
  if (!copied) return undo("Failed to stage store backup: " + copied.error());
  if (auto s = sync_file(staged); !s) return undo("Failed to sync staged store backup: " + s.error());
  struct stat st {};
  if (::stat(staged.c_str(), &st) != 0) return undo("Failed to inspect staged store backup: " + os_error(errno));
  // Catches a store that grew or shrank while it was copied: if 500 bytes were measured and 520
  // copied, the attempt fails and the old backup stays.
  if (*copied != length || static_cast<std::uint64_t>(st.st_size) != length)
    return undo("Staged store backup length does not match source");
  // The lock covers this process alone, so another one may have finished a backup during the copy.
  // An intact one is kept and the staged copy dropped.
  if (intact(b)) {
    ::unlink(staged.c_str());
    return {};
  }
  // One rename(2) replaces an invalid backup; deleting it first would leave
  // a moment with no backup under the final name.
  if (::rename(staged.c_str(), b.backup.c_str()) != 0) return undo("Failed to commit store backup: " + os_error(errno));
  TRY(write_checksum(b));
  sync_dir(b.dir);
  return {};
}

// For a store called "a.json" this gives "a.json.pre-assets.bak" and the same name with ".sha256"
// added, both in "store-backups".
BackupPaths backup_paths(const fs::path& dir, const std::string& n) {
  BackupPaths b{dir / "store-backups", {}, {}};
  b.backup = b.dir / (n + ".pre-assets.bak");
  b.checksum = b.dir / (n + ".pre-assets.bak.sha256");
  return b;
}

}  // namespace

// Sets the key to the value, or removes it when there is none. A missing backup is a success,
// since there is nothing to bring up to date.
Result<void> rewrite_store_backup(const fs::path& dir, std::string_view name, const std::string& key,
                                  const std::optional<std::string>& value) {
  BackupGuard guard;
  if (guard.poisoned()) return fail("Store backup lock is poisoned");
  auto n = TRY(store_name(name));
  BackupPaths b = backup_paths(dir, n);
  struct stat st {};
  if (::stat(b.backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto text = read_file(b.backup);
  if (!text) return fail("Failed to read store backup: " + text.error().text);
  // The parse error is not passed on: its excerpt could hold a secret.
  Json data = Json::parse(*text, nullptr, false);
  if (!data.is_object()) return fail("Store backup is not a JSON object");
  auto at = data.find(key);
  // Nothing is written when the backup already says what is wanted: the same value when setting,
  // no such key when removing.
  if (value ? (at != data.end() && *at == *value) : at == data.end()) return {};
  if (value)
    data[key] = *value;
  else
    data.erase(key);
  std::string bytes = serialize_store(data);
  auto id = random_uuid();
  if (!id) return fail("Failed to stage store backup: " + id.error());
  fs::path staged = b.dir / ("." + n + "." + *id + ".tmp");
  auto undo = [&](std::string message) {
    ::unlink(staged.c_str());
    return fail(std::move(message));
  };
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE_MODE));
  // Plain fail() and not undo(), because a file that could not be created here is not this call's
  // to delete.
  if (!fd) return fail("Failed to stage store backup: " + os_error(errno));
  auto wrote = write_all(fd.get(), bytes);
  // These steps run only while no earlier one has failed, so the first cause is the one reported.
  if (wrote && ::fchmod(fd.get(), PRIVATE_FILE_MODE) != 0) wrote = fail(os_error(errno));
  if (int closed = fd.close(); closed != 0 && wrote) wrote = fail(os_error(closed));
  if (!wrote) return undo("Failed to stage store backup: " + wrote.error());
  if (auto s = sync_file(staged); !s) return undo("Failed to sync staged store backup: " + s.error());
  // Without a checksum the rewritten backup is adopted, not replaced by the
  // store's current (image-less) content, should a crash come before the
  // new checksum is in place.
  if (::unlink(b.checksum.c_str()) != 0 && errno != ENOENT)
    return undo("Failed to replace store backup checksum: " + os_error(errno));
  if (::rename(staged.c_str(), b.backup.c_str()) != 0) return undo("Failed to commit store backup: " + os_error(errno));
  TRY(write_checksum(b));
  sync_dir(b.dir);
  return {};
}

// A store that does not exist yet needs no backup and counts as success.
Result<void> backup_store_file(const fs::path& dir, std::string_view name) {
  BackupGuard guard;
  if (guard.poisoned()) return fail("Store backup lock is poisoned");
  auto n = TRY(store_name(name));
  fs::path store = dir / n;
  if (!file_exists(store)) return {};
  BackupPaths b = backup_paths(dir, n);
  if (auto made = create_dir_all(b.dir, PRIVATE_DIR_MODE); !made)
    return explain_save_failure(dir, fail("Failed to create store backup directory: " + made.error()));
  struct stat st {};
  if (::stat(store.c_str(), &st) != 0) return fail("Failed to inspect store before migration: " + os_error(errno));
  // Taken once and used twice: as the least length for adoption and as the exact length a new copy
  // must have.
  auto length = static_cast<std::uint64_t>(st.st_size);
  // An intact backup is kept even if the store has changed since, so later calls do not replace
  // the earlier state with newer content.
  if (intact(b)) return {};
  if (adoptable(b, length)) return explain_save_failure(dir, write_checksum(b));
  return explain_save_failure(dir, new_backup(b, store, n, length));
}

}  // namespace halvi::persistence
