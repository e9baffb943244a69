/*
 * Shared ground for the store operations: it turns a store name into the paths a save works with,
 * checks for room, explains a failed save and decides whether a file holds exactly one JSON value.
 * The validity check streams the file through a small buffer into a parser that builds no values,
 * so a large store costs little memory. Files noted through note_valid_file skip that parse as
 * long as their inode, size and times are unchanged. That record is shared by the whole process
 * and guarded by one mutex.
 */
#include "persistence/common.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>

#include "base/file_read.hpp"
#include "platform/json.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

Result<std::string> store_name(std::string_view name) {
  // A bare file name: no separator, no NUL (the OS would cut the name there),
  // not a dot entry, and the ".dat" extension exactly.
  bool ok = name.size() >= 4 && name.ends_with(".dat") && name.find('/') == std::string_view::npos &&
            name.find('\0') == std::string_view::npos && name != "." && name != "..";
  if (!ok) return fail("Invalid store name");
  return std::string(name);
}

// Follows links in the last path component only, so that a later rename replaces the file behind
// the link and not the link. A target that does not exist is returned as it is. A loop ends after
// 40 hops with a path that is still a link, and no error is given here; opening it reports the
// loop.
fs::path resolve_links(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the folder of the link, not from the working directory.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

// Both side files sit next to the resolved store, so they can be renamed onto it within one
// folder. If g.dat links to /data/x.dat, the pending file is /data/.x.dat.pending.
Result<StorePaths> store_paths(const fs::path& dir, std::string_view name) {
  auto n = TRY(store_name(name));
  fs::path store = resolve_links(dir / n);
  fs::path d = store.parent_path();
  std::string file = store.filename().string();
  return StorePaths{d, store, d / ("." + file + ".pending"), d / ("." + file + ".last-good")};
}

Result<void> check_free_space(const fs::path& dir, std::uint64_t needed) {
  const std::string& native = dir.native();
  // The system call would stop at the null byte and measure a different folder.
  if (native.find('\0') != std::string::npos) return fail("Storage path contains an invalid null byte");
  struct statvfs st {};
  if (::statvfs(native.c_str(), &st) != 0) return fail("Failed to inspect available storage: " + os_error(errno));
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t blocks = st.f_bavail, frag = st.f_frsize;
  // Caps the product at the largest 64-bit value instead of letting it wrap round to a small
  // number.
  std::uint64_t available = (frag != 0 && blocks > MAX / frag) ? MAX : blocks * frag;
  // Tested before the sum below, which could otherwise overflow and make a huge request look as if
  // it fits. The reserve must stay free on top: with 536870912 bytes of reserve, a need equal to
  // all the free space is refused.
  bool fits = needed <= MAX - SPACE_RESERVE;
  if (fits && available >= needed + SPACE_RESERVE) return {};
  return fail(
      fmt::format("Insufficient storage for safe persistence: need {} bytes plus {} bytes reserve, have {} bytes",
                  needed, SPACE_RESERVE, available));
}

// Gathers what it can and never fails: if one query gives no answer, its facts keep their
// defaults, so that explaining an error cannot raise another.
StorageFacts storage_facts(const fs::path& dir) {
  StorageFacts facts;
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) == 0) {
    facts.read_only = (st.f_flag & ST_RDONLY) != 0;
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t blocks = st.f_bavail, frag = st.f_frsize;
    facts.available = (frag != 0 && blocks > MAX / frag) ? MAX : blocks * frag;
  }
  // The effective ids decide what open(2) allows, as for the save itself.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    // A read-only mount can show up in either query, so both set the same flag.
    if (errno == EROFS) facts.read_only = true;
    if (errno == EACCES || errno == EPERM) facts.denied = true;
  }
  return facts;
}

// The order runs from the most basic cause down: on a read-only file system neither permissions
// nor free space matter. The failed step's own text is used only if no general cause is found.
std::string save_failure_text(const StorageFacts& facts, std::string_view step_error) {
  if (facts.read_only) return "Failed to save the store: the data folder is on a read-only file system";
  if (facts.denied) return "Failed to save the store: the data folder does not allow this user to write in it";
  // The shift turns bytes into MiB, so 536870912 is shown as 512.
  if (facts.available < SPACE_RESERVE)
    return fmt::format("Failed to save the store: the disk has less than {} MiB free", SPACE_RESERVE >> 20);
  return std::string(step_error);
}

// The folder is inspected only after a failure, so a successful save costs no extra system calls.
// The facts describe that later moment, not the instant at which the step failed.
Result<void> explain_save_failure(const fs::path& dir, Result<void> r) {
  if (r) return r;
  return fail(save_failure_text(storage_facts(dir), r.error()));
}

namespace {

// Follows the nesting without building values; remembers when the first
// complete value ended so a later fault is reported as trailing data.
struct ValiditySax {
  int depth = 0;
  bool complete = false;
  bool too_deep = false;
  std::size_t error_byte = 0;
  bool errored = false;

  // Runs after each scalar and each closed container, but only one at depth 0 completes the
  // document. In {"a":1} the number ends at depth 1 and changes nothing; the closing brace brings
  // the depth to 0 and sets the flag.
  bool value() {
    if (depth == 0) complete = true;
    return true;
  }
  // Returning false stops the parser at once, so hostile or damaged nesting is not followed
  // further. Exactly JSON_MAX_DEPTH levels pass, one more does not.
  bool open() {
    if (++depth > JSON_MAX_DEPTH) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool close() {
    // The depth must drop first, or the outermost container would never count as complete.
    --depth;
    return value();
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(); }
  bool key(std::string&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  // Keeps the position and drops the parser's message, which can quote the store's content.
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception&) {
    errored = true;
    error_byte = byte;
    return false;
  }
};

}  // namespace

namespace {

// A file this process wrote and holds open, so its inode cannot be reused
// by another file; a change of size or time stamps means it was touched.
struct WrittenFile {
  int fd = -1;
  off_t size = 0;
  timespec mtime{}, ctime{};
};

bool same_times(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::mutex WRITTEN_MUTEX;
// Each entry owns its open descriptor, so whoever erases or replaces one must close it first.
std::map<std::pair<dev_t, ino_t>, WrittenFile> WRITTEN_FILES;
std::map<std::string, std::pair<dev_t, ino_t>> WRITTEN_BY_PATH;

// Any doubt answers false, which only costs the caller a full parse.
bool known_valid(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::lock_guard lock(WRITTEN_MUTEX);
  auto it = WRITTEN_FILES.find({st.st_dev, st.st_ino});
  if (it == WRITTEN_FILES.end()) return false;
  const WrittenFile& w = it->second;
  // The change time also catches an edit whose modification time was set back. A mere chmod alters
  // it too and leads to a parse.
  return S_ISREG(st.st_mode) && st.st_size == w.size && same_times(st.st_mtim, w.mtime) &&
         same_times(st.st_ctim, w.ctime);
}

}  // namespace

// The caller vouches for the content; nothing is parsed here. If the file cannot be opened or
// inspected, no new note is made and the next check reads it in full.
void note_valid_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // Asking the descriptor and not the path ties the facts to the file just opened, even if another
  // is renamed into its place meanwhile.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  std::lock_guard lock(WRITTEN_MUTEX);
  auto key = std::make_pair(st.st_dev, st.st_ino);
  // Different spellings of one path, such as d/./g.dat and d/g.dat, share one entry.
  std::string name = fs::absolute(file).lexically_normal().string();
  // A save usually puts a new inode at the same path. Releasing the previous one keeps it at one
  // descriptor per path instead of one per save.
  if (auto old = WRITTEN_BY_PATH.find(name); old != WRITTEN_BY_PATH.end()) {
    if (auto w = WRITTEN_FILES.find(old->second); w != WRITTEN_FILES.end()) {
      ::close(w->second.fd);
      WRITTEN_FILES.erase(w);
    }
  }
  // The same inode may have been noted under another path; overwriting its entry would leak the
  // descriptor.
  if (auto same = WRITTEN_FILES.find(key); same != WRITTEN_FILES.end()) {
    ::close(same->second.fd);
    WRITTEN_FILES.erase(same);
  }
  WRITTEN_FILES[key] = {fd, st.st_size, st.st_mtim, st.st_ctim};
  WRITTEN_BY_PATH[name] = key;
}

namespace {

// The file through one 8 KiB buffer. A failed read ends the input and is
// kept, so the parser never meets an exception from the stream.
class ChunkReader {
 public:
  explicit ChunkReader(int fd) : fd_(fd) {}
  // Looks at the next byte without consuming it, or gives -1 at the end. The cast keeps 0xEF from
  // turning negative where char is signed.
  int peek() { return fill() ? static_cast<unsigned char>(buffer_[pos_]) : -1; }
  int error() const { return error_; }

  struct Iterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;
    ChunkReader* reader = nullptr;
    char operator*() const { return reader->buffer_[reader->pos_]; }
    Iterator& operator++() {
      // Only moves the position; the buffer is refilled by the next comparison with the end, which
      // must therefore come before the next dereference.
      ++reader->pos_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // An iterator without a reader is the end marker. The others may block here, because fill
    // reads the file.
    bool at_end() const { return reader == nullptr || !reader->fill(); }
    bool operator==(const Iterator& o) const { return at_end() == o.at_end(); }
  };

 private:
  bool fill() {
    if (pos_ < len_) return true;
    if (done_) return false;
    while (true) {
      ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n <= 0) {
        // Makes the end final: after end of file or an error, the file is not read again.
        done_ = true;
        return false;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  char buffer_[8192];
  std::size_t pos_ = 0, len_ = 0;
  bool done_ = false;
  int error_ = 0;
};

}  // namespace

Result<void> check_store_json(const fs::path& file) {
  if (known_valid(file)) return {};
  auto opened = open_regular_file(file);
  if (!opened) return fail(std::string(STORE_OPEN_FAILED) + opened.error().text);
  ChunkReader reader(opened->get());
  // The reader would skip a byte order mark; the rule allows only whitespace
  // around the value, so a mark makes the file invalid.
  if (reader.peek() == 0xEF) return fail("Persisted store is not valid JSON: unexpected byte order mark at byte 1");
  ValiditySax sax;
  // The last argument demands that the whole input is used up, so content after the first value is
  // an error too.
  bool ok = Json::sax_parse(ChunkReader::Iterator{&reader}, ChunkReader::Iterator{}, &sax,
                            nlohmann::detail::input_format_t::json, true);
  // Must come before the verdicts below: a failed read looks to the parser like the end of the
  // input and would pass for a syntax error in a damaged store.
  if (reader.error() != 0) return fail(std::string(STORE_OPEN_FAILED) + os_error(reader.error()));
  if (ok) return {};
  if (sax.too_deep)
    return fail(fmt::format("Persisted store is not valid JSON: nests deeper than {} levels", JSON_MAX_DEPTH));
  // In {"a":1} x the object was complete before the fault, so this is trailing data. An empty file
  // never completes a value and falls through to the syntax error.
  if (sax.complete)
    return fail(fmt::format("Persisted store contains trailing data: unexpected content at byte {}", sax.error_byte));
  return fail(fmt::format("Persisted store is not valid JSON: syntax error at byte {}", sax.error_byte));
}

// Follows links, so a dangling link counts as missing, as does a path that cannot be inspected. A
// directory counts as existing.
bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> rotate(const fs::path& source, const fs::path& destination) {
  // rename(2) replaces the destination atomically, so there is no moment in
  // which neither file holds the content (deleting first would open one).
  if (::rename(source.c_str(), destination.c_str()) != 0)
    return fail("Failed to move persisted store recovery file: " + os_error(errno));
  return {};
}

}  // namespace halvi::persistence
